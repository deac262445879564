#pragma once
// How results and failures reach the user: `emit` prints a result on standard output; `report`
// prints a failure on standard error, as a line or (with --json anywhere) one JSON object.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cli/options.hpp"

namespace folivane::cli {

// A file descriptor to write to, or a text that collects the output (for tests).
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // `terminal`: what isInteractive answers for the collected text.
  explicit Output(std::string* capture, bool terminal = false)
      : capture_(capture), terminal_(terminal) {}

  // Writes everything; a failed write (a closed pipe, a full disk) is returned as a plain error.
  Status write(std::string_view data);
  // Whether the output is a character device (a terminal); false when that cannot be told.
  bool isTerminal() const;
  // Whether a person is reading: a terminal (isatty), which /dev/null is not.
  bool isInteractive() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string* capture_ = nullptr;
  bool terminal_ = false;
};

// Prints the human text on a terminal when there is one and --json is not set; otherwise the
// result as indented JSON (keys sorted, "<", ">" and "&" as they are) and a newline.
Status emit(Output& out, const json::Value& result, const options& opts,
            std::string_view human = {});

// Reports a failure and returns the exit status: "error CODE: MESSAGE" or, when any argument
// is exactly "--json", {"error":{"code":…,"message":…}} on one line; nothing for an error without
// a message, which only carries an exit status. Write errors are ignored.
int report(const Error& error, const std::vector<std::string>& args, Output& err);

}  // namespace folivane::cli
