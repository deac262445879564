/*
 * Checks a service URL into a client and carries requests from a method and path to a JSON object
 * or an error. Both send() and request() build an http::request and pass it to exchangeJSON, which
 * bounds the answer and interprets the status; that in turn calls exchange(), which adds headers,
 * limits and cancellation and performs the transfer. The client's members are const and work from
 * its settings and shared caches, so what varies per call comes in through callOptions and
 * exchangeRules.
 */
#include "service/client.hpp"

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "base/timelimit.hpp"
#include "service/url.hpp"

namespace folivane::service {

namespace {

Error originError() {
  return problem("api_url",
                 "API URL must be an HTTPS origin without credentials, path, query, or fragment",
                 2);
}

// Groups statuses by cause: 422 gives 2, 403 gives 3, 429 gives 4, 404 gives 5, and others such as
// 409 or 500 give 1.
int exitForStatus(long status) {
  switch (status) {
    case 400:
    case 413:
    case 422:
      return 2;
    case 401:
    case 403:
      return 3;
    case 429:
      return 4;
    case 404:
      return 5;
    default:
      return 1;
  }
}

std::string redact(std::string message, std::string_view key) {
  // An empty key would match at each position, and the loop below would not end.
  if (key.empty()) return message;
  std::size_t pos = 0;
  while ((pos = message.find(key, pos)) != std::string::npos) {
    message.replace(pos, key.size(), "[redacted]");
    // Ten is the length of the replacement text. Skipping it keeps a key such as "red" from
    // matching inside it again and looping forever.
    pos += 10;
  }
  return message;
}

}  // namespace

Error networkError() {
  return problem("network",
                 "Could not reach Folivane; check the URL and connection. Writes are not "
                 "automatically retried",
                 1);
}

Error unansweredError(std::string_view method) {
  if (method == "GET") {
    return problem("network",
                   "The request was sent but no answer came from Folivane; check the connection "
                   "and try again",
                   1);
  }
  return problem("network",
                 "The request was sent but no answer came from Folivane; the change may have been "
                 "made, so check before trying again",
                 1);
}

Result<client> newClient(std::string_view url, std::string_view key) {
  const auto parts = parseURL(url);
  // A path of just a slash passes and is trimmed below; /v1 is refused, because the endpoint paths
  // bring their own prefix.
  if (!parts || !parts->hasAuthority || parts->host.empty() || parts->hasUserInfo ||
      parts->hasQuery || parts->hasFragment || !(parts->path.empty() || parts->path == "/")) {
    return originError();
  }
  const bool loopback = isLoopbackHost(parts->host);
  if (!(parts->scheme == "https" || (parts->scheme == "http" && loopback))) {
    return problem("api_url", "HTTP is allowed only for loopback development; use HTTPS", 2);
  }
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  client c;
  c.cfg = config{std::string(trimmed), std::string(key), {}};
  c.http = newSharedCaches();
  c.limit = timeLimit(std::chrono::milliseconds(http::kTimeoutMs));
  return c;
}

// Keys a and b with values 1 and 2 give ?a=1&b=2. Values under the same key keep their order of
// insertion.
std::string encodeQuery(const Query& query) {
  if (query.empty()) return {};
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out += '&';
    first = false;
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// The view may point into this object's userAgent, so it must not outlive the options.
std::string_view callOptions::agent() const {
  return userAgent.empty() ? kCliUserAgent : std::string_view(userAgent);
}

Result<http::outcome> client::exchange(http::request req, const exchangeRules& rules,
                                       const callOptions& call) const {
  using key = exchangeRules::key;
  using agentName = exchangeRules::agentName;
  // The settings refuse such a key already; no caller may ever send one.
  if (rules.authorization != key::never) {
    if (auto ok = checkKey(cfg.Key, "the settings"); !ok) return ok.error();
  }
  // With always, an empty key still produces the header; whenSet leaves it out.
  if (rules.authorization == key::always ||
      (rules.authorization == key::whenSet && !cfg.Key.empty())) {
    req.headers.push_back("Authorization: Bearer " + cfg.Key);
  }
  if (rules.agent == agentName::own) {
    req.headers.push_back("User-Agent: " + std::string(call.agent()));
  }
  if (rules.agent == agentName::commandLine) {
    req.headers.push_back("User-Agent: " + std::string(kCliUserAgent));
  }
  if (!rules.contentType.empty()) req.headers.push_back("Content-Type: " + rules.contentType);
  req.cancel = rules.background ? nullptr : call.cancel.get();
  if (req.source && call.progress) req.progress = call.progress;
  req.limitMs = static_cast<long>(call.limit.value_or(limit).count());
  req.streamed = req.source != nullptr || rules.streamed;
  auto out = http::perform(*http, req);
  if (!out) return out.error();
  if (!out->answered)
    return out->requestSent && rules.unanswered ? *rules.unanswered : rules.unreachable;
  // Reaching this line means that an answer arrived, not that it was a success: callers must still
  // look at status and failed.
  return out;
}

namespace {

// Sends a JSON request and reads its answer: bounded, then the read failure, the size, a
// redirect, and the success or error status, in that order.
Result<json::Value> exchangeJSON(const client& c, http::request req, std::string_view contentType,
                                 const callOptions& call) {
  std::string answer;
  req.sink = [&answer](std::string_view piece) {
    // The answer can grow to one byte past the limit, which marks it as oversized, and no further,
    // so the subtraction cannot wrap below zero.
    const std::size_t room = kMaxAnswerBytes + 1 - answer.size();
    answer.append(piece.substr(0, room));
    return piece.size() < room;
  };
  exchangeRules rules;
  rules.contentType = std::string(contentType);
  // Must be read from req before it is moved into exchange below.
  rules.unanswered = unansweredError(req.method);
  auto out = c.exchange(std::move(req), rules, call);
  if (!out) return out.error();
  // A stop by the sink is let through here so that the next check can name the size as the cause.
  if (out->failed && !out->sinkStopped) return problem("response", "Could not read response", 1);
  if (answer.size() > kMaxAnswerBytes) return problem("response", "Response exceeded 32 MB", 1);
  // Has to come before the test for a status below 400, which would otherwise treat a redirect as
  // a success.
  if (out->status >= 300 && out->status < 400) {
    return problem("redirect",
                   "Service redirected the request; configure its canonical URL (credentials "
                   "were not forwarded)",
                   1);
  }
  auto decoded = json::parse(answer);
  if (out->status < 400) {
    if (decoded && decoded->isObject()) return std::move(*decoded);
    return problem("invalid_response", "Expected a JSON object from Folivane", 1);
  }
  // Defaults for an error body that is not JSON or lacks these fields: status 502 with an HTML
  // page gives http_error and "HTTP 502". Code and message are replaced independently, and an
  // empty text keeps the default.
  std::string code = "http_error";
  std::string message = "HTTP " + std::to_string(out->status);
  if (decoded) {
    if (const json::Object* err = at(*decoded, "error").object()) {
      if (const auto it = err->find("code"); it != err->end() && !text(it->second).empty()) {
        code = text(it->second);
      }
      if (const auto it = err->find("message"); it != err->end() && !text(it->second).empty()) {
        message = text(it->second);
      }
    }
  }
  // The key is taken out of every text of the answer, before anything escapes it for a writer.
  return problem(redact(std::move(code), c.cfg.Key), redact(std::move(message), c.cfg.Key),
                 exitForStatus(out->status));
}

http::request jsonRequest(const client& c, std::string_view method, std::string_view path,
                          const Query& query) {
  http::request req;
  req.method = std::string(method);
  // The path must start with a slash, since newClient removed the trailing ones from the URL.
  req.url = c.cfg.URL + std::string(path) + encodeQuery(query);
  return req;
}

}  // namespace

Result<json::Value> client::send(std::string_view method, std::string_view path, const Query& query,
                                 BodySource* body, std::string_view contentType,
                                 const callOptions& call) const {
  http::request req = jsonRequest(*this, method, path, query);
  // A source that is not null also makes exchange mark the transfer as streamed, which changes how
  // the time limit counts.
  req.source = body;
  return exchangeJSON(*this, std::move(req), contentType, call);
}

Result<json::Value> client::request(std::string_view method, std::string_view path,
                                    const Query& query, const json::Value* body,
                                    const callOptions& call) const {
  if (!body) return send(method, path, query, nullptr, "", call);
  auto encoded = json::write(*body);
  // A body that cannot be encoded fails here, before anything is sent.
  if (!encoded) return encoded.error();
  http::request req = jsonRequest(*this, method, path, query);
  req.body = std::move(*encoded);
  return exchangeJSON(*this, std::move(req), "application/json", call);
}

}  // namespace folivane::service
