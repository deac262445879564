/*
 * Turns a local path into a prepared bundle in one pass: walk, plan, then a read of the entry
 * page. A failed step returns its error at once, while a plan with errors is a normal result that
 * callers detect through ok().
 */
#include "bundle/prepare.hpp"

#include <algorithm>
#include <utility>

#include "bundle/html.hpp"

namespace folivane::bundle {

Status requirePath(std::string_view path) {
  if (path.empty()) {
    return problem("missing_argument", "The path is empty; name the file or folder to use", 2);
  }
  return {};
}

Result<preparedBundle> prepareBundle(std::string_view path, const planLimits& limits,
                                     entryPage read, const prepareBound& bound) {
  if (auto named = requirePath(path); !named) return named.error();
  walkBound walk;
  // With a limit of 200 files the walk keeps 1000 records, with 5000 it keeps 5000. A negative
  // limit leaves walk.keep at its default.
  if (bound.bounded && limits.files >= 0) {
    walk.keep = std::max(static_cast<std::size_t>(limits.files), kRecordsKeptPastTheLimit);
  }
  walk.stop = bound.stop;
  preparedBundle prepared;
  prepared.limits = limits;
  auto files = collectFiles(path, walk, &prepared.count);
  if (!files) return files.error();
  prepared.files = std::move(*files);
  prepared.plan =
      planBundle(prepared.files, limits.files, limits.bytes, limits.bytes, prepared.count);
  prepared.warnings = prepared.plan.Warnings;
  if (!prepared.plan.Errors.empty()) return prepared;
  for (const localFile& file : prepared.files) {
    const auto served = prepared.plan.Paths.find(file.Rel);
    if (served == prepared.plan.Paths.end() || served->second != prepared.plan.Entry) continue;
    auto page = readLocal(file);
    if (!page) return page.error();
    if (read == entryPage::analyze) {
      std::vector<issue> found = analyzeHTML(*page);
      // The findings hold their own strings, so the page's memory can be released before the
      // warnings grow.
      std::string().swap(*page);
      prepared.warnings.reserve(prepared.warnings.size() + found.size());
      for (issue& each : found) prepared.warnings.push_back(std::move(each));
    }
    break;
  }
  return prepared;
}

}  // namespace folivane::bundle
