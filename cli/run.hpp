#pragma once
// The program's entry after `main`: parse, answer --version and help, hand `mcp` to the tool
// server, refuse unknown commands, and run every other command through the stage.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/output.hpp"

namespace folivane::cli {

std::string_view usageText();

// `err` gets nothing but hints, and only on a terminal (cli/hints.hpp): for a help topic that is
// no command, and for the options a command ignores, before it runs.
Status run(const std::vector<std::string>& args, Output& out, Output& err);

// The whole process: run, then report a failure, followed on a terminal by its hints. Returns the
// exit status.
int main(const std::vector<std::string>& args, Output& out, Output& err);

}  // namespace folivane::cli
