#pragma once
// The local preparation of a bundle and the `check` operation built on it: collect the files,
// plan them against limits, and read the entry page back (refused if it changed since it was
// collected). Nothing is sent but, when asked, the request for the account's limits.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bundle/files.hpp"
#include "bundle/plan.hpp"
#include "ops/limits.hpp"
#include "service/client.hpp"

namespace folivane::ops {

// A collected and planned bundle.
struct preparedBundle {
  std::vector<bundle::localFile> files;  // every collected file, in collection order
  bundle::bundlePlan plan;
};

// What the entry page is read back for.
enum class entryPage {
  verify,   // read it back, so that a page that changed stops everything before an upload
  analyze,  // read it back and scan it for content the service's sandbox will block
};

// Collects the bundle at `path`, plans it with `limit` and, when the plan has no errors, reads
// the entry page back (the first collected file served as the entry) with `readLocal`. With
// `analyze`, the page's findings are appended to `warnings`. Errors: those of collectFiles and
// of readLocal. A plan with errors is not an error here.
Result<preparedBundle> prepareBundle(std::string_view path, const limits& limit, entryPage read,
                                     std::vector<bundle::issue>* warnings = nullptr);

// Where `check` takes its limits from.
struct checkLimits {
  bool askService = false;  // GET /v1/limits when the client has a key
  limits fallback;          // without a key, when the service is not asked or does not answer
};

// The command line's: the account's limits, else 100 files and 10485760 bytes.
inline constexpr checkLimits kAccountCheck{true, {100, 10485760}};
// The tool server's: always 25 files and 5242880 bytes, no request.
inline constexpr checkLimits kOfflineCheck{false, {25, 5242880}};

struct checkReport {
  std::int64_t files = 0;                // the number of collected files
  bundle::bundlePlan plan;
  std::vector<bundle::issue> warnings;   // the plan's warnings, then the entry page's findings
  bool ok() const { return plan.Errors.empty(); }
};

// Validates the bundle at `path` without sending it. The entry page is analysed only when the
// plan has no errors. Errors: those of prepareBundle; a failed limits request is not one (the
// fallback applies).
Result<checkReport> check(const service::client& c, std::string_view path, const checkLimits& from,
                          const service::callOptions& call = {});

}  // namespace folivane::ops
