/*
 * Prepares a local bundle in steps that each depend on the one before: limits, file collection,
 * plan, then the entry page. `accountLimits` decides whether the service is asked and whether its
 * failure matters, and `prepareLocal` feeds the numbers to the planner. Callers must look at
 * `plan.Errors` themselves, because a plan with errors comes back as a success.
 */
#include "cli/prepare.hpp"

#include <cmath>
#include <limits>

#include "bundle/html.hpp"
#include "service/api.hpp"

namespace folivane::cli {

namespace {

struct limits {
  std::int64_t files = kCheckFiles;
  std::int64_t bytes = kCheckBytes;
};

// A number with its fraction dropped; values beyond the 64-bit range stop at its ends.
std::int64_t truncated(double d) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (std::isnan(d)) return 0;
  // Casting a double outside the 64-bit range is undefined, and 2^63 is already one past the
  // largest value, hence >= here.
  if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

Result<limits> accountLimits(const context& c, bool forCheck) {
  if (forCheck && c.apiKey.empty()) return limits{};
  if (c.client == nullptr) return Error::plain("no service client");
  auto answer = service::api::limits(*c.client);
  if (!answer) {
    if (forCheck) return limits{};
    return answer.error();
  }
  return limits{truncated(number(at(*answer, "files"))),
                truncated(number(at(*answer, "document_bytes")))};
}

}  // namespace

Result<Prepared> prepareLocal(const context& c, const std::string& path, bool forCheck) {
  auto limit = accountLimits(c, forCheck);
  if (!limit) return limit.error();
  auto files = bundle::collectFiles(path);
  if (!files) return files.error();
  Prepared prepared;
  prepared.files = std::move(*files);
  prepared.plan = bundle::planBundle(prepared.files, limit->files, limit->bytes, limit->bytes);
  if (forCheck) prepared.warnings = prepared.plan.Warnings;
  // No page has been read at this point, so the warnings hold only the plan's.
  if (!prepared.plan.Errors.empty()) return prepared;
  for (const bundle::localFile& file : prepared.files) {
    const auto served = prepared.plan.Paths.find(file.Rel);
    // `Paths` is looked up by the file's relative path and gives its served path; only the file
    // served as the entry goes further.
    if (served == prepared.plan.Paths.end() || served->second != prepared.plan.Entry) continue;
    auto page = bundle::readLocal(file);
    if (!page) return page.error();
    if (forCheck) {
      std::vector<bundle::issue> found = bundle::analyzeHTML(*page);
      // Swapping with an empty string releases the page's memory before the warnings grow.
      std::string().swap(*page);
      prepared.warnings.reserve(prepared.warnings.size() + found.size());
      for (bundle::issue& each : found) prepared.warnings.push_back(std::move(each));
    }
    break;
  }
  return prepared;
}

}  // namespace folivane::cli
