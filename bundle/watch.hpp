#pragma once
// Watching a bundle for changes: a file or folder whose collected files (those a bundle is made
// of: hidden entries, node_modules and links left out, as collectFiles leaves them) are compared
// with what they were, woken by inotify where the system has it, else every quarter second.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace folivane::bundle {

class ChangeWatch {
 public:
  // Takes the files as they are now and, where it can (and `notify`), asks inotify to tell of
  // every folder's changes. Errors: the collection's (the path cannot be read).
  static Result<ChangeWatch> start(const std::string& path, bool notify = true);

  // Waits until the files differ from the last look, then until `settle` passes without a
  // further change (a burst of saves is taken together), and takes the files as they are then.
  // `interrupted` is asked every 50 ms; its error ends the wait. Errors: the interruption's.
  Status wait(std::chrono::milliseconds settle, const std::function<Status()>& interrupted);

  // Whether inotify tells the changes (else the files are looked at every quarter second).
  bool notified() const { return inotify_.valid(); }

 private:
  struct seen {
    std::string rel;
    long long size = 0;
    long long inode = 0;
    long long seconds = 0;
    long long nanoseconds = 0;
    bool operator==(const seen&) const = default;
  };
  std::vector<seen> look() const;
  void watchFolders();
  // Waits up to `span` for inotify's news (or the span itself when polling); true when news
  // came (always true when polling).
  Result<bool> news(std::chrono::milliseconds span, const std::function<Status()>& interrupted);

  std::string path_;
  bool folder_ = false;
  Fd inotify_;
  std::vector<seen> last_;
};

}  // namespace folivane::bundle
