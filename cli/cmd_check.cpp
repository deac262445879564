// The check command: validates a local file or folder without sending it and prints the report.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "ops/check.hpp"

namespace folivane::cli {

namespace {

// The issue records of a list, which is emptied on the way: a page can yield a very large number
// of warnings, and they are never held twice.
json::Value issueList(std::vector<bundle::issue>& list) {
  json::Array records;
  records.reserve(list.size());
  for (bundle::issue& each : list) records.push_back(bundle::issueJson(std::move(each)));
  std::vector<bundle::issue>().swap(list);
  return json::Value(std::move(records));
}

}  // namespace

Status cmdCheck(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  auto report = ops::check(*c.client, c.opts.args[1], ops::kAccountCheck);
  if (!report) return report.error();
  const bool ok = report->ok();
  const auto files = report->count;
  std::vector<bundle::localFile>().swap(report->files);  // not needed for the report
  // Members are placed, never copied: the issue lists can be long.
  json::Object printed;
  printed.emplace("bytes", report->plan.Bytes);
  printed.emplace("entry", report->plan.Entry);
  printed.emplace("errors", issueList(report->plan.Errors));
  printed.emplace("files", files);
  printed.emplace("ok", ok);
  printed.emplace("warnings", issueList(report->warnings));
  if (auto shown = emit(c.out, json::Value(std::move(printed)), c.opts); !shown) return shown;
  if (!ok) return problem("bundle_invalid", "Bundle validation failed", 2);
  return {};
}

}  // namespace folivane::cli
