#include "cli/run.hpp"

#include "base/build_config.hpp"
#include "cli/commands.hpp"
#include "cli/hints.hpp"
#include "cli/mcp_entry.hpp"
#include "cli/options.hpp"
#include "cli/stage.hpp"
#include "cli/usage_text.hpp"

namespace folivane::cli {

std::string_view usageText() { return kUsageText; }

Status run(const std::vector<std::string>& args, Output& out, Output& err) {
  auto parsed = parse(args);
  if (!parsed) return parsed.error();
  const options& opts = *parsed;
  if (opts.flag("version")) return out.write(std::string(kVersion) + "\n");
  if (opts.flag("help") || opts.args.empty() || opts.args[0] == "help") {
    // "help CMD", "CMD --help" and "CMD -h" show that command's help; anything else the usage.
    const auto& a = opts.args;
    // Each branch a view of the argument itself: a mixed conditional would make a temporary string.
    std::string_view topic;
    if (!a.empty())
      topic = a[0] != "help" ? std::string_view(a[0])
              : a.size() > 1 ? std::string_view(a[1])
                             : std::string_view();
    if (const commandDoc* command = findCommand(topic)) return out.write(commandHelp(*command));
    if (auto written = out.write(kUsageText); !written) return written;
    if (wantsHints(err, args)) (void)err.write(helpTopicHint(topic, args));
    return {};
  }
  const std::string& command = opts.args[0];
  if (command == "mcp") return runMCPCommand(opts);
  // Said before the command runs: a long upload or a preview server would bury it.
  if (const commandDoc* entry = findCommand(command); entry != nullptr && wantsHints(err, args))
    (void)err.write(ignoredOptionHints(*entry, opts));
  return runCommand(command, opts, out);
}

int main(const std::vector<std::string>& args, Output& out, Output& err) {
  const Status status = run(args, out, err);
  if (status) return 0;
  const int exit = report(status.error(), args, err);
  if (!status.error().text().empty() && wantsHints(err, args))
    (void)err.write(failureHints(status.error(), args));
  return exit;
}

}  // namespace folivane::cli
