#include "ops/check.hpp"

#include <utility>

#include "bundle/html.hpp"

namespace folivane::ops {

Result<preparedBundle> prepareBundle(std::string_view path, const limits& limit, entryPage read,
                                     std::vector<bundle::issue>* warnings) {
  auto files = bundle::collectFiles(path);
  if (!files) return files.error();
  preparedBundle prepared;
  prepared.files = std::move(*files);
  prepared.plan = bundle::planBundle(prepared.files, limit.files, limit.bytes, limit.bytes);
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

Result<checkReport> check(const service::client& c, std::string_view path, const checkLimits& from,
                          const service::callOptions& call) {
  limits limit = from.fallback;
  if (from.askService && !c.cfg.Key.empty()) {
    if (auto asked = accountLimits(c, call)) limit = *asked;
  }
  checkReport report;
  auto prepared = prepareBundle(path, limit, entryPage::analyze, &report.warnings);
  if (!prepared) return prepared.error();
  report.files = static_cast<std::int64_t>(prepared->files.size());
  report.plan = std::move(prepared->plan);
  return report;
}

}  // namespace folivane::ops
