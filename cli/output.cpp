#include "cli/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/text.hpp"

namespace folivane::cli {

Status Output::write(std::string_view data) {
  if (capture_) {
    capture_->append(data);
    return {};
  }
  return writeAll(fd_, data, "write /dev/stdout");
}

bool Output::isTerminal() const {
  if (capture_) return false;
  struct stat st {};
  return fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode);
}

bool Output::isInteractive() const {
  if (capture_) return terminal_;
  return ::isatty(fd_) == 1;
}

Status emit(Output& out, const json::Value& result, const options& opts, std::string_view human) {
  if (!opts.flag("json") && !human.empty() && out.isTerminal()) {
    return out.write(std::string(human) + "\n");
  }
  // Written piece by piece: a long result (a check report) never exists twice as text.
  return json::write(
      result, {.indent = true, .escapeHtml = false},
      [&out](std::string_view piece) { return out.write(piece); }, "\n");
}

int report(const Error& error, const std::vector<std::string>& args, Output& err) {
  const cliError& rec = error.record();
  // A status without a message (diff --exit-code finding a difference) is not a failure to tell.
  if (rec.Message.empty()) return rec.Exit;
  std::string line;
  if (contains(args, "--json")) {
    json::Object inner{{"code", json::Value(rec.Code)}, {"message", json::Value(rec.Message)}};
    line =
        json::compact(json::Value(json::Object{{"error", json::Value(std::move(inner))}})) + "\n";
  } else {
    // The service's code and message, and the file names in ours, come from outside.
    line = "error " + plainLine(rec.Code) + ": " + plainLine(rec.Message) + "\n";
  }
  (void)err.write(line);
  return rec.Exit;
}

}  // namespace folivane::cli
