#include "service/enrollment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"
#include "service/api.hpp"
#include "service/client.hpp"
#include "service/config.hpp"
#include "service/url.hpp"

namespace folivane::service {

Result<std::string> readBounded(int fd, std::size_t limit) {
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::plain(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {

Error setupError(std::string message, int exit) {
  return problem("setup", std::move(message), exit);
}

// The token of a setup link: the percent-decoded fragment of an absolute URL whose path is
// exactly "/connect", without user information and without a query.
bool setupToken(const URLParts& link, std::string& token) {
  if (link.hasUserInfo || link.hasQuery || !link.hasFragment) return false;
  const auto path = percentDecode(link.path);
  if (!path || *path != "/connect") return false;
  auto decoded = percentDecode(link.fragment);
  if (!decoded || decoded->size() != kSetupTokenBytes) return false;
  token = std::move(*decoded);
  return true;
}

}  // namespace

Result<std::string> enroll(std::string_view serviceURL, std::string_view /*loadedKey*/,
                           bool setupStdin, int input) {
  if (!setupStdin) {
    return problem("usage", "Use folivane connect --setup-stdin and provide the setup link on stdin",
                   2);
  }
  if (const char* env = std::getenv("FOLIVANE_API_KEY"); env && *env) {
    return problem("config",
                   "Unset FOLIVANE_API_KEY before connecting; it overrides saved connections", 2);
  }
  auto raw = readBounded(input, kMaxSetupLinkBytes + 1);
  if (!raw || raw->size() > kMaxSetupLinkBytes) {
    return setupError("Could not read setup link", 2);
  }
  const auto link = parseURL(trimSpace(*raw));
  std::string token;
  if (!link || !setupToken(*link, token)) return setupError("Invalid setup link", 2);

  const auto service = parseURL(serviceURL);
  if (!service || service->scheme != link->scheme || service->hostPort != link->hostPort ||
      service->hasAuthority != link->hasAuthority) {
    return setupError(
        "Setup link must match the configured Folivane origin; use --url for a different "
        "installation",
        2);
  }

  auto c = newClient(serviceURL, "");
  if (!c) return c.error();
  auto answer = api::redeemEnrollment(*c, token);
  if (!answer) {
    return setupError(
        "Setup failed. Check the connection in Folivane; expired or used links need a replacement",
        1);
  }
  const json::Object& fields = asObject(*answer);
  const json::Value* key = json::member(fields, "key");
  if (!key || !key->isString() || key->string()->empty()) {
    return setupError(
        "Invalid setup response. Disconnect this connection in Folivane and create a replacement",
        1);
  }
  if (auto saved = saveConfig(serviceURL, *key->string()); !saved) {
    return problem("config_write",
                   "Could not save connection. Disconnect it in Folivane and create a replacement",
                   1);
  }
  const auto copied = [&fields](std::string_view name) {
    const json::Value* v = json::member(fields, name);
    return v ? *v : json::Value(nullptr);
  };
  const json::Value result(json::Object{
      {"config", json::Value(configPath())},
      {"connected", json::Value(true)},
      {"document_id", copied("document_id")},
      {"label", copied("label")},
  });
  return json::compact(result) + "\n";
}

}  // namespace folivane::service
