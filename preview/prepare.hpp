#pragma once
// The preparation the preview server runs, at its start and whenever the page is asked for
// again: the bundle at a path prepared as check prepares it without a key (the given limits, no
// request), its entry page analysed. serve and render share it.

#include <memory>
#include <mutex>
#include <string>

#include "bundle/plan.hpp"
#include "preview/site.hpp"

namespace folivane::preview {

// The plan's entry page as the latest preparation found it. The server's thread prepares the
// bundle again while the caller's reads it, so it is read and written under its lock.
class EntryPage {
 public:
  std::string get() const {
    std::lock_guard<std::mutex> held(lock_);
    return name_;
  }
  void set(std::string name) {
    std::lock_guard<std::mutex> held(lock_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex lock_;
  std::string name_ = "index.html";
};

// With `entry`, the plan's entry page is recorded there at each preparation.
Prepare previewPreparation(std::string path, bundle::planLimits limits,
                           std::shared_ptr<EntryPage> entry = {});

}  // namespace folivane::preview
