#include "cli/stage.hpp"

#include <utility>

#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "service/config.hpp"

namespace folivane::cli {

namespace {

constexpr std::pair<std::string_view, Handler> kTable[] = {
    {"init", cmdInit},           {"connect", cmdConnect},     {"download", cmdDownload},
    {"comments", cmdComments},   {"resolve", cmdResolve},     {"whoami", cmdWhoami},
    {"doctor", cmdDoctor},       {"check", cmdCheck},         {"publish", cmdPublish},
    {"update", cmdUpdate},       {"list", cmdList},           {"get", cmdGet},
    {"set", cmdSet},             {"delete", cmdDelete},       {"versions", cmdVersions},
    {"activate", cmdActivate},   {"preview", cmdPreview},     {"link", cmdLink},
    {"links", cmdLinks},         {"renew", cmdRenew},         {"revoke", cmdRevoke},
    {"views", cmdViews},         {"stats", cmdStats},         {"templates", cmdTemplates},
    {"template", cmdTemplate},   {"brand", cmdBrand},         {"limits", cmdLimits},
    {"rotate-key", cmdRotateKey}, {"serve", cmdServe},
};

}  // namespace

Handler handlerFor(std::string_view command) {
  if (!contains(kCommands, command)) return nullptr;
  for (const auto& [name, handler] : kTable) {
    if (name == command) return handler;
  }
  return nullptr;
}

Status runCommand(std::string_view command, const options& opts, Output& out) {
  const Handler handler = handlerFor(command);
  if (!handler) return problem("usage", "Unknown command; run folivane --help", 2);
  auto loaded = service::loadConfig();
  if (!loaded) return loaded.error();
  context ctx{opts, opts.has("url") ? opts.value("url") : loaded->URL, loaded->Key, nullptr, out};
  if (command == "connect" || command == "init") return handler(ctx);
  auto client = service::newClient(ctx.serviceURL, ctx.apiKey);
  if (!client) return client.error();
  if (!contains(kNoKeyCommands, command) && ctx.apiKey.empty()) {
    return problem("authentication", "No API key. Set FOLIVANE_API_KEY or run folivane init --key-stdin", 3);
  }
  ctx.client = &*client;
  return handler(ctx);
}

}  // namespace folivane::cli
