/*
 * Turns the serving policy's JSON text into a `policy` and answers lookups from it. The built-in
 * text is decoded on first use into one shared constant, which the extension and origin lookups
 * read, while the sandbox text is built from whichever policy the caller passes. Decoding stops at
 * the first member of the wrong shape, so a caller gets a complete policy or an error.
 */
#include "bundle/policy.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/json.hpp"
#include "bundle/policy_text.hpp"

namespace folivane::bundle {

Result<policy> decodePolicy(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const json::Object* root = parsed->object();
  if (!root) return Error::plain("the serving policy is not an object");
  const json::Value* types = json::member(*root, "content_types");
  const json::Value* hosts = json::member(*root, "allowed_hosts");
  if (!types || !types->isObject() || !hosts || !hosts->isArray()) {
    return Error::plain("the serving policy lacks content_types or allowed_hosts");
  }
  policy out;
  for (const auto& [extension, type] : *types->object()) {
    if (!type.isString()) return Error::plain("content type of " + extension + " is not a text");
    // Keys are kept as written, while `extensionOf` in the plan lower-cases what it looks up, so a
    // key with a capital letter would never match there.
    out.Types.emplace(extension, *type.string());
  }
  for (const json::Value& host : *hosts->array()) {
    if (!host.isString()) return Error::plain("an allowed host is not a text");
    out.Hosts.push_back(*host.string());
  }
  // Without this list `Sandbox` stays empty, and `sandboxPolicy` then yields at most the
  // report-uri part.
  if (const json::Value* sandbox = json::member(*root, "content_security_policy")) {
    if (!sandbox->isArray()) return Error::plain("content_security_policy is not a list");
    for (const json::Value& directive : *sandbox->array()) {
      if (!directive.isString()) return Error::plain("a sandbox directive is not a text");
      out.Sandbox.push_back(*directive.string());
    }
  }
  if (const json::Value* headers = json::member(*root, "document_headers")) {
    if (!headers->isArray()) return Error::plain("document_headers is not a list");
    for (const json::Value& pair : *headers->array()) {
      const json::Array* both = pair.array();
      // The size test must come before the two elements are read.
      if (!both || both->size() != 2 || !(*both)[0].isString() || !(*both)[1].isString()) {
        return Error::plain("a document header is not a [name, value] pair of texts");
      }
      out.Headers.emplace_back(*(*both)[0].string(), *(*both)[1].string());
    }
  }
  return out;
}

const policy& servingPolicy() {
  static const policy decoded = [] {
    auto p = decodePolicy(kPolicyText);
    if (!p) {
      std::fputs("Invalid embedded serving policy\n", stderr);
      std::abort();
    }
    return std::move(*p);
  }();
  return decoded;
}

std::string_view contentType(std::string_view extension) {
  const auto& types = servingPolicy().Types;
  const auto found = types.find(extension);
  // The view points into the shared policy, which is never changed after decoding, so callers such
  // as `TypeLookup` may hold on to it.
  return found == types.end() ? std::string_view() : std::string_view(found->second);
}

bool allowedOrigin(std::string_view origin) {
  for (const std::string& host : servingPolicy().Hosts) {
    if (host == origin) return true;
  }
  return false;
}

std::string sandboxPolicy(const policy& p, std::string_view reportURI) {
  constexpr std::string_view kHostsMark = "{allowed_hosts}";
  std::string hosts;
  for (const std::string& host : p.Hosts) hosts += (hosts.empty() ? "" : " ") + host;
  std::string out;
  for (const std::string& directive : p.Sandbox) {
    if (!out.empty()) out += "; ";
    std::string_view rest = directive;
    // With hosts a and b, "x {allowed_hosts} y" becomes "x a b y". The search resumes after each
    // mark and never rescans inserted hosts, so the loop ends even if a host contains the mark.
    for (std::size_t at = rest.find(kHostsMark); at != std::string_view::npos;
         at = rest.find(kHostsMark)) {
      out.append(rest.substr(0, at)).append(hosts);
      rest.remove_prefix(at + kHostsMark.size());
    }
    out.append(rest);
  }
  if (!reportURI.empty())
    out.append(out.empty() ? "" : "; ").append("report-uri ").append(reportURI);
  return out;
}

}  // namespace folivane::bundle
