#include "bundle/html.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/text.hpp"
#include "bundle/policy.hpp"
#include "bundle/unicode.hpp"

namespace folivane::bundle {

namespace {

constexpr std::size_t kTitleUnits = 8192;
constexpr std::string_view kPagePath = "index.html";

class pattern {
 public:
  explicit pattern(const char* text) : re_(text, RE2::Quiet) {
    if (!re_.ok()) {
      std::fprintf(stderr, "invalid built-in pattern %s\n", text);
      std::abort();
    }
  }
  const RE2& re() const { return re_; }
  // Whether the pattern matches anywhere in the text.
  bool in(std::string_view text) const { return RE2::PartialMatch(text, re_); }

 private:
  RE2 re_;
};

struct patterns {
  pattern title{R"re((?i)<title[^>]*>[^<]+</title>)re"};
  pattern tag{R"re((?i)<([a-z][a-z0-9-]*)\b([^>]*)>)re"};
  pattern attribute{R"re((?i)(?:^|\s)(src|href|action|poster|data)\s*=\s*["']([^"']+)["'])re"};
  pattern import{R"re((?i)@import\s+(?:url\()?["']?([^"')\s]+))re"};
  pattern styleURL{R"re((?i)url\(\s*["']?(https?://[^"')\s]+))re"};
  pattern plainHTTP{R"re((?i)^http://)re"};
  pattern https{R"re((?i)^https://)re"};
  pattern origin{R"re((?i)^https://[^/]+)re"};
  pattern fetch{R"re((?i)\bfetch\s*\(\s*["'`](https?:)?//)re"};
  pattern networkAPIs{
      R"re((?i)new\s+XMLHttpRequest|new\s+WebSocket\s*\(|navigator\.sendBeacon|new\s+EventSource)re"};
  pattern form{R"re((?i)<form\b)re"};
  pattern frames{R"re((?i)<(iframe|frame|object|embed)\b)re"};
  pattern xmlNamespace{R"re((?i)^http://www\.w3\.org/)re"};
};

const patterns& compiled() {
  static const patterns all;
  return all;
}

// Calls `each(groups)` for every successive non-overlapping match, left to right; `groups` holds
// the whole match and then the capture groups.
template <std::size_t Groups, class Each>
void forEachMatch(const RE2& re, std::string_view text, Each each) {
  re2::StringPiece groups[Groups + 1];
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, static_cast<int>(Groups + 1))) {
    each(groups);
    const auto end = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
    pos = groups[0].empty() ? end + 1 : end;
  }
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// The bytes of the text that hold its first `units` UTF-16 code units. A character that would
// straddle the limit is left out: it cannot be part of a match that ends before it.
std::string_view utf16Prefix(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t width = decodeUtf8(text, next) >= 0x10000 ? 2u : 1u;
    if (used + width > units) break;
    used += width;
    pos = next;
  }
  return text.substr(0, pos);
}

issue warning(std::string_view code, std::string message) {
  return issue{std::string(code), std::string(kPagePath), std::move(message)};
}

std::vector<std::string_view> references(const patterns& p, std::string_view page) {
  std::vector<std::string_view> refs;
  forEachMatch<2>(p.tag.re(), page, [&](const re2::StringPiece* tag) {
    const std::string_view name = view(tag[1]);
    const bool link = equalsIgnoreCase(name, "a") || equalsIgnoreCase(name, "area");
    forEachMatch<2>(p.attribute.re(), view(tag[2]), [&](const re2::StringPiece* attr) {
      if (link && equalsIgnoreCase(view(attr[1]), "href")) return;
      refs.push_back(view(attr[2]));
    });
  });
  forEachMatch<1>(p.import.re(), page,
                  [&](const re2::StringPiece* m) { refs.push_back(view(m[1])); });
  forEachMatch<1>(p.styleURL.re(), page,
                  [&](const re2::StringPiece* m) { refs.push_back(view(m[1])); });
  return refs;
}

}  // namespace

std::vector<issue> analyzeHTML(std::string_view page) {
  const patterns& p = compiled();
  std::string repaired;
  if (!isValidUtf8(page)) {
    repaired = toValidUtf8(page);
    page = repaired;
  }
  std::vector<issue> found;
  if (!p.title.in(utf16Prefix(page, kTitleUnits))) {
    found.push_back(
        warning("missing_title", "No <title> in the first 8 KB; previews and tabs will show the URL."));
  }
  std::set<std::string, std::less<>> reported;
  for (const std::string_view ref : references(p, page)) {
    const std::string text(ref);
    if (startsWith(ref, "//")) {
      found.push_back(warning("protocol_relative_url", "Protocol-relative URL " + text +
                                                           " will be blocked unless the host is "
                                                           "allowlisted."));
    } else if (startsWith(ref, "/")) {
      found.push_back(warning("root_relative_path",
                              "Root-relative path " + text +
                                  " is not served under access grants; use a relative path."));
    } else if (p.xmlNamespace.in(ref)) {
      continue;
    } else if (p.plainHTTP.in(ref)) {
      found.push_back(warning("insecure_url", text + " uses http; it will be upgraded or blocked."));
    } else if (p.https.in(ref)) {
      re2::StringPiece whole;
      if (!p.origin.re().Match(ref, 0, ref.size(), RE2::ANCHOR_START, &whole, 1)) continue;
      std::string origin = lowerEachChar(view(whole));
      if (allowedOrigin(origin) || reported.count(origin) != 0) continue;
      found.push_back(warning("external_resource",
                              origin + " is not an allowlisted resource host; scripts, styles, "
                                       "images, fonts, and media from it will be blocked."));
      reported.insert(std::move(origin));
    }
  }
  if (p.fetch.in(page) || p.networkAPIs.in(page)) {
    found.push_back(warning("external_network",
                            "Network calls to other hosts are blocked; only bundled files can be "
                            "fetched."));
  }
  if (p.form.in(page)) {
    found.push_back(warning(
        "form", "<form> submissions are blocked (form-action 'none'). Handle input with script instead."));
  }
  if (p.frames.in(page)) {
    found.push_back(warning("nested_frame", "Nested frames, objects, and embeds are blocked."));
  }
  return found;
}

}  // namespace folivane::bundle
