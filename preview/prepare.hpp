#pragma once
// The preparation the preview server runs, at its start and whenever the page is asked for
// again: the bundle at a path prepared as check prepares it without a key (the given limits, no
// request), its entry page analysed. serve and render share it.

#include <memory>
#include <string>

#include "bundle/plan.hpp"
#include "preview/site.hpp"

namespace folivane::preview {

// With `entry`, the plan's entry page is recorded there at each preparation.
Prepare previewPreparation(std::string path, bundle::planLimits limits,
                           std::shared_ptr<std::string> entry = {});

}  // namespace folivane::preview
