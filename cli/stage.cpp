/*
 * Looks a command up in the table and runs its handler with a `context` built from the options and
 * the loaded settings.
 */
#include "cli/stage.hpp"

#include "cli/commands.hpp"
#include "ops/limits.hpp"
#include "service/config.hpp"

namespace folivane::cli {

Handler handlerFor(std::string_view command) {
  const commandDoc* entry = findCommand(command);
  return entry ? entry->handler : nullptr;  // mcp has none: it never goes through the stage
}

Status runCommand(std::string_view command, const options& opts, Output& out) {
  const commandDoc* entry = findCommand(command);
  const Handler handler = entry ? entry->handler : nullptr;
  if (!handler) return problem("usage", "Unknown command; run folivane --help", 2);
  auto loaded = service::loadConfig();
  if (!loaded) return loaded.error();
  context ctx{opts,        opts.has("url") ? opts.value("url") : loaded->URL,
              loaded->Key, loaded->keyFrom,
              nullptr,     out};
  // These two run before a client is built, so their handlers get a null `client` and must not use
  // it.
  if (command == "connect" || command == "init") return handler(ctx);
  auto client = service::newClient(ctx.serviceURL, ctx.apiKey);
  if (!client) return client.error();
  if (entry->needsKey) {
    if (auto keyed = ops::requireKey(*client); !keyed) return keyed;
  }
  // The client is a local of this function, so the pointer is valid only until the handler
  // returns.
  ctx.client = &*client;
  return handler(ctx);
}

}  // namespace folivane::cli
