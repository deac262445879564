#include "ops/check.hpp"

#include <algorithm>
#include <utility>

#include "bundle/html.hpp"

namespace folivane::ops {

Status requirePath(std::string_view path) {
  // An empty path would mean the working folder: whatever folder a host happens to run in.
  if (path.empty()) {
    return problem("missing_argument", "The path is empty; name the file or folder to use", 2);
  }
  return {};
}

Result<preparedBundle> prepareBundle(std::string_view path, const limits& limit, entryPage read,
                                     std::vector<bundle::issue>* warnings,
                                     const service::CancelToken* cancel, bool bound) {
  if (auto named = requirePath(path); !named) return named.error();
  bundle::walkBound walk;
  // Past the file limit the plan fails whatever the other files are: they are only counted. A
  // bundle a little over a small limit still has every file's findings listed.
  if (bound && limit.files >= 0) {
    walk.keep = std::max(static_cast<std::size_t>(limit.files), kRecordsKeptPastTheLimit);
  }
  if (cancel) walk.stop = [cancel] { return cancel->cancelled(); };
  std::int64_t counted = 0;
  auto files = bundle::collectFiles(path, walk, &counted);
  if (!files) return files.error();
  preparedBundle prepared;
  prepared.files = std::move(*files);
  prepared.count = counted;
  prepared.plan =
      bundle::planBundle(prepared.files, limit.files, limit.bytes, limit.bytes, counted);
  if (warnings) *warnings = prepared.plan.Warnings;
  if (!prepared.plan.Errors.empty()) return prepared;
  for (const bundle::localFile& file : prepared.files) {
    const auto served = prepared.plan.Paths.find(file.Rel);
    if (served == prepared.plan.Paths.end() || served->second != prepared.plan.Entry) continue;
    auto page = bundle::readLocal(file);
    if (!page) return page.error();
    if (read == entryPage::analyze && warnings) {
      std::vector<bundle::issue> found = bundle::analyzeHTML(*page);
      std::string().swap(*page);
      warnings->reserve(warnings->size() + found.size());
      for (bundle::issue& each : found) warnings->push_back(std::move(each));
    }
    break;
  }
  return prepared;
}

Result<checkReport> check(const service::client& c, std::string_view path,
                          const checkLimits& from) {
  if (auto named = requirePath(path); !named) return named.error();
  limits limit = from.fallback;
  if (from.askService && !c.cfg.Key.empty()) {
    if (auto asked = accountLimits(c)) limit = *asked;
  }
  checkReport report;
  auto prepared =
      prepareBundle(path, limit, entryPage::analyze, &report.warnings, c.ctx.get(), true);
  if (!prepared) return prepared.error();
  report.files = prepared->count;
  report.plan = std::move(prepared->plan);
  return report;
}

}  // namespace folivane::ops
