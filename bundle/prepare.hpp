#pragma once
// The one preparation of a local bundle that check, publish, serve and the tool server share:
// collect the files, plan them against limits, and read the entry page back (refused if it
// changed since it was collected), scanning it when asked. Nothing is sent.

#include <cstdint>
#include <functional>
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
  std::int64_t count = 0;        // files found: more than `files` holds when a bound cut it
  bundlePlan plan;
  planLimits limits;            // what it was planned against
  std::vector<issue> warnings;  // the plan's warnings, then the entry page's findings
  bool ok() const { return plan.Errors.empty(); }
};

// What the entry page is read back for.
enum class entryPage {
  verify,   // read it back, so that a page that changed stops everything before an upload
  analyze,  // read it back and scan it for content the service's sandbox will block
};

// The records a bounded preparation keeps at least, whatever the file limit.
inline constexpr std::size_t kRecordsKeptPastTheLimit = 1000;

// How far the walk of a preparation goes. `bounded`: records are kept for no more than the
// larger of the file limit and kRecordsKeptPastTheLimit files, the others only counted (past the
// limit the plan fails whatever they are, and a huge folder costs no memory); `stop`, asked as
// the walk goes, ends it early (a cancelled call).
struct prepareBound {
  bool bounded = false;
  std::function<bool()> stop;
};

// Refuses an empty path, which would name the working folder (whatever folder a host happens to
// run in). Error: "missing_argument" (2).
Status requirePath(std::string_view path);

// Collects the bundle at `path`, plans it with `limits` and, when the plan has no errors, reads
// the entry page back (the first collected file served as the entry) with `readLocal`; with
// `analyze`, the page's findings follow the plan's warnings. Errors: `requirePath`'s, those of
// collectFiles and of readLocal. A plan with errors is not an error here.
Result<preparedBundle> prepareBundle(std::string_view path, const planLimits& limits,
                                     entryPage read, const prepareBound& bound = {});

}  // namespace folivane::bundle
