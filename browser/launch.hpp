#pragma once
// Starting the browser: which program, with which flags, as a child in its own process group
// that talks the DevTools protocol on descriptors 3 (commands in) and 4 (answers and events
// out), and ending it: the whole group is killed and the child reaped on every way out.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "base/signals.hpp"

namespace folivane::browser {

// The program to start: FOLIVANE_BROWSER when set (a path, or a name looked up on the PATH),
// else the first of chromium, chromium-browser, google-chrome on the PATH. Errors:
// "browser_missing" (1) naming the package to install, or the variable that names nothing runnable.
Result<std::string> findBrowser();

struct launchOptions {
  std::string program;   // from findBrowser
  std::string profile;   // an empty private folder for the browser's profile
  bool offline = false;  // every host name but 127.0.0.1 unresolvable
};

// The flags the browser is always started with, then those of the options; the page is opened
// later over the protocol. No debugging port is ever opened; the browser's own sandbox is
// turned off only when running as root, where it cannot start.
std::vector<std::string> browserArguments(const launchOptions& options);

// The browser child. Destroying it ends it (end()). While it lives, a signal that ends the run
// (SIGINT, SIGTERM, SIGHUP) first ends its process group and removes its profile folder.
class Process {
 public:
  // Starts the browser in a process group of its own, standard input and output on /dev/null,
  // standard error into a pipe of which only the last lines are kept. Errors: a plain failure
  // naming what could not be made (pipe, fork).
  static Result<Process> launch(const launchOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { end(); }

  pid_t pid() const { return pid_; }
  int commands() const { return commands_.get(); }  // ours of descriptor 3: write with send()
  int events() const { return events_.get(); }      // ours of descriptor 4: read

  // Whether the child has ended (reaping it if so), without waiting.
  bool ended();
  // How it ended, once ended() said so: "exited with status N" or "was killed by signal N".
  const std::string& howItEnded() const { return how_; }
  // Kills the whole process group and reaps the child. Idempotent.
  void end();
  // Ours of the browser's standard error (a pipe, read without blocking), -1 once it ended.
  int complaints() const { return complaints_.get(); }
  // Reads what the browser wrote on its standard error; only the last 8 KiB are kept.
  void drainComplaints();
  // The last line the browser wrote on its standard error, if any (for error messages).
  std::string lastComplaint();

  // What the clean-up action needs, at a fixed address: the group and the profile's path.
  struct signalState {
    pid_t group = -1;
    std::string profile;
  };

 private:
  Process() = default;
  void reaped(int status);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<signalState> signalState_;
  CleanupAction cleanup_;
  std::string how_;
  static constexpr std::size_t kComplaintTail = 8192;
  Fd complaints_;
  std::string tail_;
  Fd commands_;
  Fd events_;
};

}  // namespace folivane::browser
