#include "service/enrollment.hpp"

#include "base/text.hpp"
#include "service/api.hpp"
#include "service/client.hpp"
#include "service/config.hpp"
#include "service/url.hpp"

namespace folivane::service {

namespace {

Error setupError(std::string message, int exit) {
  return problem("setup", std::move(message), exit);
}

// The token of a setup link: the percent-decoded fragment of an absolute URL whose path is
// exactly "/connect", without user information and without a query.
bool setupToken(const urlParts& link, std::string& token) {
  if (link.hasUserInfo || link.hasQuery || !link.hasFragment) return false;
  const auto path = percentDecode(link.path);
  if (!path || *path != "/connect") return false;
  auto decoded = percentDecode(link.fragment);
  if (!decoded || decoded->size() != kSetupTokenBytes) return false;
  token = std::move(*decoded);
  return true;
}

}  // namespace

Result<json::Value> redeemSetupLink(std::string_view serviceURL, std::string_view linkText) {
  const auto link = parseURL(trimSpace(linkText));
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
  // A library that cannot be used (or a handle libcurl refused) stops before anything is sent:
  // the link is still good, and the message names the cause as every other command's does.
  if (!answer && answer.error().code() == "request") {
    return setupError(std::string(answer.error().text()), 1);
  }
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
  return json::Value(json::Object{
      {"config", json::Value(configPath())},
      {"connected", json::Value(true)},
      {"document_id", copied("document_id")},
      {"label", copied("label")},
  });
}

}  // namespace folivane::service
