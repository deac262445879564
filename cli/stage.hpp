#pragma once
// The stage every known command except `mcp` goes through: load the settings, fix the service
// URL, build the client, apply the API-key rule (the command table's `needsKey`), call the
// command's handler from the table (cli/commands.hpp).

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/handlers.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"

namespace folivane::cli {

// The handler of a command of the command table that goes through the stage (every one but
// mcp), or nullptr.
Handler handlerFor(std::string_view command);

// Runs a known command through the stage. Errors: the settings errors, "api_url",
// "authentication" for a missing key, then whatever the handler returns.
Status runCommand(std::string_view command, const options& opts, Output& out);

}  // namespace folivane::cli
