#include "browser/instance.hpp"

#include <utility>

#include "browser/profile.hpp"

namespace folivane::browser {

Result<std::unique_ptr<Browser>> Browser::start(const std::string& program, bool offline) {
  std::unique_ptr<Browser> b(new Browser());
  b->offline_ = offline;
  // Folders left by runs that were killed go first.
  const std::string parent = profileParent();
  removeStaleProfiles(parent);
  if (auto made = b->profile_.create(parent, profilePrefix()); !made) return made.error();
  if (auto written = writePreferences(b->profile_.path()); !written) return written.error();
  launchOptions launch;
  launch.program = program;
  launch.profile = b->profile_.path();
  launch.offline = offline;
  auto process = Process::launch(launch);
  if (!process) return process.error();
  b->process_ = std::make_unique<Process>(std::move(*process));
  b->connection_ = std::make_unique<Connection>(*b->process_);
  return b;
}

Status Browser::end() {
  // The connection stays (its owner may still hold it); the process it reads is gone.
  if (process_) process_->end();
  if (!profile_.created()) return {};
  return profile_.remove();
}

}  // namespace folivane::browser
