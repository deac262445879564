#include <unistd.h>

#include "base/build_config.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "service/api.hpp"
#include "service/config.hpp"
#include "service/enrollment.hpp"
#include "service/url.hpp"

namespace folivane::cli {

namespace {

constexpr std::size_t kMaxKeyInput = 8192;
// The variables libcurl takes its proxies from.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
constexpr std::size_t kMaxSetupLinkBytes = 4096;
constexpr std::string_view kSetupPrompt = "Paste the setup link, then press Ctrl-D\n";

bool envKeySet() { return !service::environmentKey().empty(); }

}  // namespace

Status cmdInit(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  std::string key;
  if (c.opts.flag("key-stdin")) {
    auto input = readBounded(0, kMaxKeyInput + 1, "standard input");
    if (!input) return input.error();
    if (input->size() > kMaxKeyInput) return problem("usage", "Key input is too long", 2);
    key = std::string(trimSpace(*input));
  } else if (c.opts.has("key")) {
    key = c.opts.value("key");
  } else {
    key = c.apiKey;
  }
  if (key.empty()) {
    return problem("authentication", "Supply FOLIVANE_API_KEY or use init --key-stdin", 3);
  }
  const std::string_view from = c.opts.flag("key-stdin") ? "standard input"
                                : c.opts.has("key")      ? "--key"
                                                         : "the settings";
  if (auto ok = service::checkKey(key, from); !ok) return ok;
  auto client = service::newClient(c.serviceURL, key);
  if (!client) return client.error();
  auto me = service::api::me(*client);
  if (!me) return me.error();
  if (auto saved = service::saveConfig(c.serviceURL, key); !saved) return saved;
  const json::Value result(json::Object{
      {"config", json::Value(service::configPath())},
      {"workspace", at(*me, "workspace")},
  });
  return emit(c.out, result, c.opts);
}

// `connect --setup-stdin`: the one-use setup link is read from standard input, never from the
// command line, redeemed at the service for an API key, and the key is saved with the service
// URL (--url when given, else the loaded URL, exactly as typed). The key is never shown. Checks,
// in that order: the flag ("usage"), FOLIVANE_API_KEY not set ("config"), at most 4096 bytes
// read ("setup"), then those of `service::redeemSetupLink`.
Status cmdConnect(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  if (!c.opts.flag("setup-stdin")) {
    return problem("usage",
                   "Use folivane connect --setup-stdin and provide the setup link on stdin", 2);
  }
  if (envKeySet()) {
    return problem("config",
                   "Unset FOLIVANE_API_KEY before connecting; it overrides saved connections", 2);
  }
  // Someone typing at a terminal is told what to do.
  if (::isatty(0) == 1) {
    Output err(2);
    (void)err.write(kSetupPrompt);
  }
  auto raw = readBounded(0, kMaxSetupLinkBytes + 1, "standard input");
  if (!raw || raw->size() > kMaxSetupLinkBytes) {
    return problem("setup", "Could not read setup link", 2);
  }
  auto connected = service::redeemSetupLink(c.serviceURL, *raw);
  if (!connected) return connected.error();
  // One compact line in every output mode.
  return c.out.write(json::compact(*connected) + "\n");
}

Status cmdWhoami(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto me = service::api::me(*c.client);
  if (!me) return me.error();
  return emit(c.out, *me, c.opts);
}

namespace {

// What doctor says to do when a check fails, by the check and where the key came from.
std::string doctorNext(std::string_view failed, const Error& error, const context& c) {
  if (failed == "service") {
    return "The service did not answer at api_url: check the URL (--url, FOLIVANE_API_URL or "
           "the settings file) and the network; the proxy variables in use are under proxy";
  }
  if (error.exit() != 3) return "The key could not be checked; try again";
  if (c.keyFrom == "environment") {
    return "The service refused the key in FOLIVANE_API_KEY: set a valid key there, or unset it "
           "to use the saved one";
  }
  return "The service refused the saved key: Choose Connect your agent in Folivane or run "
         "folivane init --key-stdin with a new key";
}

}  // namespace

Status cmdDoctor(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  json::Object report{
      {"ok", json::Value(false)},
      {"version", json::Value(kVersion)},
      {"api_url", json::Value(c.serviceURL)},
      {"credentials", json::Value("missing")},
      {"next",
       json::Value("Choose Connect your agent in Folivane or run folivane init --key-stdin")},
  };
  // Where the key came from, and the proxies libcurl will use: a CI job that picks up the wrong
  // key or proxy shows why. Never the key itself, nor a proxy's password.
  report["key_source"] = json::Value(c.keyFrom.empty() ? std::string("none") : c.keyFrom);
  if (c.keyFrom == "settings file") report["key_file"] = json::Value(service::configPath());
  json::Object proxies;
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      proxies[name] = json::Value(service::withoutUserInfo(value));
  }
  report["proxy"] = json::Value(std::move(proxies));
  // A person at a terminal also gets the report when a check fails, with the check and what to
  // do; anywhere else a failed check prints nothing, as scripts expect.
  const Output err(2);
  const bool reportFailures = c.out.isInteractive() && err.isInteractive() && !c.opts.flag("json");
  const auto failing = [&](std::string_view failed, const Error& error) -> Status {
    if (!reportFailures) return error;
    report["failed"] = json::Value(std::string(failed));
    report["next"] = json::Value(doctorNext(failed, error, c));
    if (failed == "service") report["service"] = json::Value();
    if (failed == "credentials")
      report["credentials"] = json::Value(error.exit() == 3 ? "refused" : "unchecked");
    (void)emit(c.out, json::Value(std::move(report)), c.opts);
    return error;
  };
  if (!c.apiKey.empty()) report["credentials"] = json::Value("unchecked");
  auto health = service::api::health(*c.client);
  if (!health) return failing("service", health.error());
  report["service"] = std::move(*health);
  report["credentials"] = json::Value("missing");
  if (!c.apiKey.empty()) {
    auto me = service::api::me(*c.client);
    if (!me) return failing("credentials", me.error());
    report["ok"] = json::Value(true);
    report["credentials"] = json::Value("valid");
    report["workspace"] = at(*me, "workspace");
    report["scope"] = at(*me, "scope");
    report.erase("next");
  }
  if (auto printed = emit(c.out, json::Value(std::move(report)), c.opts); !printed) return printed;
  if (c.apiKey.empty()) {
    return problem("authentication", "Service reachable; publisher credentials are missing", 3);
  }
  return {};
}

Status cmdRotateKey(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  const json::Value body(c.opts.fields("label"));
  auto answer = service::api::rotateKey(*c.client, body);
  if (!answer) return answer.error();
  json::Object* fields = answer->object();  // the client hands back objects only
  if (!envKeySet()) {
    const std::string& newKey = text(at(*answer, "key"));
    if (newKey.empty()) {
      return problem("invalid_response", "Rotation returned no replacement key", 1);
    }
    if (auto saved = service::saveConfig(c.serviceURL, newKey); !saved) {
      (*fields)["config_saved"] = json::Value(false);
      // The old key is already revoked: the new one must reach the user whatever the terminal.
      options jsonOnly;
      jsonOnly.flags["json"] = true;
      if (auto printed = emit(c.out, *answer, jsonOnly); !printed) return printed;
      return problem("config_write",
                     "New key is in the preceding JSON; saving it failed. The previous key is "
                     "revoked",
                     1);
    }
    (*fields)["config_saved"] = json::Value(true);
  }
  return emit(c.out, *answer, c.opts);
}

}  // namespace folivane::cli
