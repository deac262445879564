#pragma once
// One running browser: its private profile folder, its process group and the DevTools
// connection over its pipe, started together and ended together. A caller may keep it between
// pages (each page opens a context of its own, so nothing of one page reaches the next).

#include <memory>
#include <string>

#include "base/file.hpp"
#include "base/result.hpp"
#include "browser/connection.hpp"
#include "browser/launch.hpp"

namespace folivane::browser {

class Browser {
 public:
  // Removes the profiles of runs that are gone, makes a new profile with the browser's
  // preferences and starts `program` on it; does not wait for it. Errors: the profile's and
  // the launch's.
  static Result<std::unique_ptr<Browser>> start(const std::string& program, bool offline);

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() { (void)end(); }

  Connection& connection() { return *connection_; }
  Process& process() { return *process_; }
  bool offline() const { return offline_; }
  // Whether the browser is still running.
  bool running() { return process_ && process_->pid() >= 0 && !process_->ended(); }

  // Ends the process group, then removes the profile. Error: the profile's removal.
  Status end();

 private:
  Browser() = default;

  bool offline_ = false;
  TempFolder profile_;  // declared first: removed after the process has ended
  std::unique_ptr<Process> process_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace folivane::browser
