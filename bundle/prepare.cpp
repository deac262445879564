#include "bundle/prepare.hpp"

#include <utility>

#include "bundle/html.hpp"

namespace folivane::bundle {

Result<preparedBundle> prepareBundle(std::string_view path, const planLimits& limits,
                                     entryPage read) {
  auto files = collectFiles(path);
  if (!files) return files.error();
  preparedBundle prepared;
  prepared.files = std::move(*files);
  prepared.plan = planBundle(prepared.files, limits.files, limits.bytes, limits.bytes);
  prepared.warnings = prepared.plan.Warnings;
  if (!prepared.plan.Errors.empty()) return prepared;
  for (const localFile& file : prepared.files) {
    const auto served = prepared.plan.Paths.find(file.Rel);
    if (served == prepared.plan.Paths.end() || served->second != prepared.plan.Entry) continue;
    auto page = readLocal(file);
    if (!page) return page.error();
    if (read == entryPage::analyze) {
      std::vector<issue> found = analyzeHTML(*page);
      std::string().swap(*page);
      prepared.warnings.reserve(prepared.warnings.size() + found.size());
      for (issue& each : found) prepared.warnings.push_back(std::move(each));
    }
    break;
  }
  return prepared;
}

}  // namespace folivane::bundle
