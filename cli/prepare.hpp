#pragma once
// The local preparation shared by `check`, `publish` and `update`: the account's limits, the
// collected files, the bundle plan and, when the plan has no errors, a verified read of the entry
// page (scanned for content warnings by `check` only).

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bundle/files.hpp"
#include "bundle/plan.hpp"
#include "cli/stage.hpp"

namespace folivane::cli {

// The limits `check` uses when it has no key or the service does not answer.
inline constexpr std::int64_t kCheckFiles = 100;
inline constexpr std::int64_t kCheckBytes = 10485760;

struct Prepared {
  std::vector<bundle::localFile> files;  // every collected file, in collection order
  bundle::bundlePlan plan;
  std::vector<bundle::issue> warnings;   // check only: the plan's warnings, then the page's
};

// Prepares the bundle at `path`. Limits come from GET /v1/limits ("files", and "document_bytes"
// for both byte limits, fractions dropped, missing as 0); for check without a key no request is
// made and a failed request falls back to 100 files and 10485760 bytes. Errors: the limits
// request's failure (publish and update only), those of collectFiles, and those of readLocal on
// the entry page. A plan with errors is not an error here.
Result<Prepared> prepareLocal(const context& c, const std::string& path, bool forCheck);

}  // namespace folivane::cli
