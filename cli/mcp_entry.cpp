/*
 * Checks the command line for the tool server, loads the settings and hands over to `mcp::runMCP`,
 * where a given --url replaces the loaded URL while the key stays the loaded one.
 */
#include "cli/mcp_entry.hpp"

#include "base/text.hpp"
#include "mcp/server.hpp"
#include "service/config.hpp"

namespace folivane::cli {

Status runMCPCommand(const options& opts) {
  if (auto count = required(opts.args, 1); !count) return count;
  auto loaded = service::loadConfig();
  if (!loaded) return loaded.error();
  std::string url = loaded->URL;
  if (!opts.values.empty()) {
    if (opts.values.size() != 1 || !opts.has("url")) {
      return problem("usage", "mcp accepts only --url; use saved credentials or FOLIVANE_API_KEY",
                     2);
    }
    url = opts.value("url");
  }
  // --render offers the opt-in tools; any other flag would be meant for output the protocol owns.
  mcp::toolChoice choice;
  choice.render = opts.flag("render");
  // Each flag given is one entry in the map, so `--render --json` counts 2 against the permitted 1
  // and is refused.
  if (opts.flags.size() != (choice.render ? 1U : 0U)) {
    return problem(
        "usage", "mcp uses stdin and stdout for protocol messages; no extra flags are accepted", 2);
  }
  return mcp::runMCP(url, loaded->Key, choice);
}

}  // namespace folivane::cli
