#pragma once
// The `mcp` command: its own checks, then the tool server on standard input and output.

#include "base/result.hpp"
#include "cli/options.hpp"

namespace folivane::cli {

// Errors: "usage" (extra arguments, options other than --url, any flag), the settings errors,
// and whatever the server's start returns.
Status runMCPCommand(const options& opts);

}  // namespace folivane::cli
