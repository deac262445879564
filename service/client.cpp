#include "service/client.hpp"

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "service/url.hpp"

namespace folivane::service {

namespace {

Error originError() {
  return problem("api_url",
                 "API URL must be an HTTPS origin without credentials, path, query, or fragment", 2);
}

Error networkError() {
  return problem("network",
                 "Could not reach Folivane; check the URL and connection. Writes are not "
                 "automatically retried",
                 1);
}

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
  if (key.empty()) return message;
  std::size_t pos = 0;
  while ((pos = message.find(key, pos)) != std::string::npos) {
    message.replace(pos, key.size(), "[redacted]");
    pos += 10;
  }
  return message;
}

}  // namespace

Result<client> newClient(std::string_view url, std::string_view key) {
  const auto parts = parseURL(url);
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
  c.cfg = config{std::string(trimmed), std::string(key)};
  c.http = newPool();
  return c;
}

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

std::string_view client::agent() const {
  return userAgent.empty() ? kCliUserAgent : std::string_view(userAgent);
}

namespace {

http::Exchange baseExchange(const client& c, std::string_view method, std::string_view path,
                            const Query& query, std::string_view contentType) {
  http::Exchange ex;
  ex.method = std::string(method);
  ex.url = c.cfg.URL + std::string(path) + encodeQuery(query);
  if (!c.cfg.Key.empty()) ex.headers.push_back("Authorization: Bearer " + c.cfg.Key);
  ex.headers.push_back("User-Agent: " + std::string(c.agent()));
  if (!contentType.empty()) ex.headers.push_back("Content-Type: " + std::string(contentType));
  ex.cancel = c.ctx.get();
  return ex;
}

// Performs the exchange and maps its outcome: no answer, read failure, size, redirect, then
// the success or error status.
Result<json::Value> exchangeJSON(const client& c, http::Exchange& ex) {
  std::string answer;
  ex.sink = [&answer](std::string_view piece) {
    const std::size_t room = kMaxAnswerBytes + 1 - answer.size();
    answer.append(piece.substr(0, room));
    return piece.size() < room;
  };
  const http::Outcome out = http::perform(*c.http, ex);
  if (out.setupError) return problem("request", "Cannot construct request", 1);
  if (!out.answered) return networkError();
  if (out.failed && !out.sinkStopped) return problem("response", "Could not read response", 1);
  if (answer.size() > kMaxAnswerBytes) return problem("response", "Response exceeded 32 MB", 1);
  if (out.status >= 300 && out.status < 400) {
    return problem("redirect",
                   "Service redirected the request; configure its canonical URL (credentials "
                   "were not forwarded)",
                   1);
  }
  auto decoded = json::parse(answer);
  if (out.status < 400) {
    if (decoded && decoded->isObject()) return std::move(*decoded);
    return problem("invalid_response", "Expected a JSON object from Folivane", 1);
  }
  std::string code = "http_error";
  std::string message = "HTTP " + std::to_string(out.status);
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
  return problem(code, redact(std::move(message), c.cfg.Key), exitForStatus(out.status));
}

}  // namespace

Result<json::Value> client::send(std::string_view method, std::string_view path,
                                  const Query& query, BodySource* body,
                                  std::string_view contentType) const {
  http::Exchange ex = baseExchange(*this, method, path, query, contentType);
  ex.source = body;
  ex.progress = progress;
  return exchangeJSON(*this, ex);
}

Result<json::Value> client::request(std::string_view method, std::string_view path,
                                    const Query& query, const json::Value* body) const {
  if (!body) return send(method, path, query, nullptr, "");
  auto encoded = json::write(*body);
  if (!encoded) return encoded.error();
  http::Exchange ex = baseExchange(*this, method, path, query, "application/json");
  ex.body = std::move(*encoded);
  return exchangeJSON(*this, ex);
}

}  // namespace folivane::service
