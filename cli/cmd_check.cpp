#include <utility>

#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "cli/prepare.hpp"

namespace folivane::cli {

namespace {

json::Value issueList(const std::vector<bundle::issue>& issues) {
  json::Array list;
  list.reserve(issues.size());
  for (const bundle::issue& found : issues) list.push_back(bundle::issueJson(found));
  return json::Value(std::move(list));
}

}  // namespace

Status cmdCheck(Context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  auto prepared = prepareLocal(c, c.opts.args[1], true);
  if (!prepared) return prepared.error();
  const bundle::bundlePlan& plan = prepared->plan;
  json::Object report{
      {"bytes", json::Value(plan.Bytes)},
      {"entry", json::Value(plan.Entry)},
      {"errors", issueList(plan.Errors)},
      {"files", json::Value(static_cast<std::int64_t>(prepared->files.size()))},
      {"ok", json::Value(plan.Errors.empty())},
      {"warnings", issueList(prepared->warnings)},
  };
  if (auto printed = emit(c.out, json::Value(std::move(report)), c.opts); !printed) return printed;
  if (!plan.Errors.empty()) return problem("bundle_invalid", "Bundle validation failed", 2);
  return {};
}

}  // namespace folivane::cli
