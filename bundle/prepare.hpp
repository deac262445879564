#pragma once
// The one preparation of a local bundle that check, publish, serve and the tool server share:
// collect the files, plan them against limits, and read the entry page back (refused if it
// changed since it was collected), scanning it when asked. Nothing is sent.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bundle/files.hpp"
#include "bundle/plan.hpp"

namespace folivane::bundle {

// The limits a plan is made against: the account's, or a fallback.
struct planLimits {
  std::int64_t files = 0;
  std::int64_t bytes = 0;  // per file and for the whole bundle
};

// A collected and planned bundle.
struct preparedBundle {
  std::vector<localFile> files;  // every collected file, in collection order
  bundlePlan plan;
  std::vector<issue> warnings;  // the plan's warnings, then the entry page's findings
  bool ok() const { return plan.Errors.empty(); }
};

// What the entry page is read back for.
enum class entryPage {
  verify,   // read it back, so that a page that changed stops everything before an upload
  analyze,  // read it back and scan it for content the service's sandbox will block
};

// Collects the bundle at `path`, plans it with `limits` and, when the plan has no errors, reads
// the entry page back (the first collected file served as the entry) with `readLocal`; with
// `analyze`, the page's findings follow the plan's warnings. Errors: those of collectFiles and
// of readLocal. A plan with errors is not an error here.
Result<preparedBundle> prepareBundle(std::string_view path, const planLimits& limits,
                                     entryPage read);

}  // namespace folivane::bundle
