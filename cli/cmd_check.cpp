#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "cli/prepare.hpp"

namespace folivane::cli {

namespace {

constexpr json::style kResultStyle{.indent = true, .escapeHtml = false};
constexpr std::size_t kFlushBytes = 65536;

// Prints the check report exactly as `emit` prints a result (indented by two spaces, members in
// ascending order, "<", ">" and "&" as they are), but one issue at a time: a page can yield a
// very large number of warnings, and their records are never all held in memory at once.
class reportWriter {
 public:
  explicit reportWriter(Output& out) : out_(out) {}

  Status member(std::string_view name, const json::Value& value, bool last = false) {
    return put("  " + text(json::Value(name)) + ": " + text(value) + (last ? "\n" : ",\n"));
  }

  // A list of issues as a member; the list is emptied on the way.
  Status issues(std::string_view name, std::vector<bundle::issue>& list, bool last = false) {
    if (list.empty()) return member(name, json::Value(json::Array{}), last);
    if (auto s = put("  " + text(json::Value(name)) + ": ["); !s) return s;
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string record = text(bundle::issueJson(std::move(list[i])));
      std::string line = i == 0 ? "\n    " : ",\n    ";
      for (const char ch : record) {
        line += ch;
        if (ch == '\n') line += "    ";  // JSON texts hold no raw line breaks inside strings
      }
      if (auto s = put(line); !s) return s;
    }
    std::vector<bundle::issue>().swap(list);
    return put(last ? "\n  ]\n" : "\n  ],\n");
  }

  Status put(std::string_view text) {
    pending_ += text;
    if (pending_.size() < kFlushBytes) return {};
    return flush();
  }

  Status flush() {
    const Status written = out_.write(pending_);
    pending_.clear();
    return written;
  }

 private:
  static std::string text(const json::Value& value) {
    auto written = json::write(value, kResultStyle);
    return written ? std::move(*written) : std::string("null");
  }

  Output& out_;
  std::string pending_;
};

}  // namespace

Status cmdCheck(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  auto prepared = prepareLocal(c, c.opts.args[1], true);
  if (!prepared) return prepared.error();
  bundle::bundlePlan& plan = prepared->plan;
  const bool ok = plan.Errors.empty();
  reportWriter report(c.out);
  Status printed = report.put("{\n");
  if (printed) printed = report.member("bytes", json::Value(plan.Bytes));
  if (printed) printed = report.member("entry", json::Value(plan.Entry));
  if (printed) printed = report.issues("errors", plan.Errors);
  if (printed) {
    printed = report.member("files", json::Value(static_cast<std::int64_t>(prepared->files.size())));
  }
  if (printed) printed = report.member("ok", json::Value(ok));
  if (printed) printed = report.issues("warnings", prepared->warnings, true);
  if (printed) printed = report.put("}\n");
  if (printed) printed = report.flush();
  if (!printed) return printed;
  if (!ok) return problem("bundle_invalid", "Bundle validation failed", 2);
  return {};
}

}  // namespace folivane::cli
