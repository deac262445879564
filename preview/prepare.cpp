/*
 * Wraps the path, limits and shared entry record in a callable that prepares the bundle afresh on
 * each call.
 */
#include "preview/prepare.hpp"

#include <utility>

#include "bundle/prepare.hpp"

namespace folivane::preview {

Prepare previewPreparation(std::string path, bundle::planLimits limits,
                           std::shared_ptr<EntryPage> entry) {
  return [path = std::move(path), limits,
          entry = std::move(entry)]() -> Result<bundle::preparedBundle> {
    auto local = bundle::prepareBundle(path, limits, bundle::entryPage::analyze);
    // A failed preparation or an empty entry leaves the recorded name as it was, at first
    // "index.html".
    if (local && entry && !local->plan.Entry.empty()) entry->set(local->plan.Entry);
    return local;
  };
}

}  // namespace folivane::preview
