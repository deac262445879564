// The opt-in tool "folivane_diff": the comparison of the diff command, its result kept within the
// tool result's bound.
#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"
#include "ops/diff.hpp"
#include "ops/limits.hpp"

namespace folivane::mcp {

namespace {

// Room left for the error flag's wrapping and the escapes of "<", ">" and "&" in what is measured.
constexpr std::size_t kBound = kResultCap - 512;

std::size_t measure(const json::Value& v) { return json::compact(v).size(); }

// The report as diffJson writes it, within kBound: each list cut to its first paths (the rest
// counted under "not_listed") until the whole fits, then the patches that still fit, in path
// order (the rest counted as "patches_not_shown").
json::Value boundedDiff(const ops::diffReport& report) {
  // The lists without patches, each cut to its first `keep` paths until the whole fits.
  ops::diffReport listed = report;
  for (auto* list : {&listed.added, &listed.removed, &listed.changed}) {
    for (auto& f : *list) f.patch.reset();
  }
  std::size_t keep = std::max({report.added.size(), report.removed.size(), report.changed.size()});
  json::Value out;
  while (true) {
    ops::diffReport cut = listed;
    for (auto* list : {&cut.added, &cut.removed, &cut.changed}) {
      if (list->size() > keep) list->resize(keep);
    }
    out = ops::diffJson(cut);
    json::Object omitted{
        {"added", json::Value(static_cast<std::int64_t>(report.added.size() - cut.added.size()))},
        {"removed",
         json::Value(static_cast<std::int64_t>(report.removed.size() - cut.removed.size()))},
        {"changed",
         json::Value(static_cast<std::int64_t>(report.changed.size() - cut.changed.size()))}};
    if (keep < std::max({report.added.size(), report.removed.size(), report.changed.size()})) {
      (*out.object())["not_listed"] = json::Value(std::move(omitted));
    }
    if (measure(out) <= kBound || keep == 0) break;
    keep /= 2;
  }
  // Then the patches, in path order, as long as each still fits.
  std::size_t size = measure(out);
  std::int64_t left = 0;
  json::Array& changed = *(*out.object())["changed"].array();
  for (std::size_t i = 0; i < report.changed.size(); ++i) {
    const auto& patch = report.changed[i].patch;
    if (!patch) continue;
    json::Value text(*patch);
    const std::size_t extra = measure(text) + 10;  // ,"patch":
    if (i < changed.size() && size + extra <= kBound) {
      (*changed[i].object())["patch"] = std::move(text);
      size += extra;
    } else {
      ++left;
    }
  }
  if (left > 0) (*out.object())["patches_not_shown"] = json::Value(left);
  return out;
}

}  // namespace

Result<json::Value> diffTool(const service::client& c, const service::callOptions& call,
                             const json::Object& args, const ProgressFn& /*progress*/) {
  ops::diffRequest req;
  req.id = text(arg(args, "document_id"));
  req.path = text(arg(args, "path"));
  req.version = ops::wholeNumber(arg(args, "version"));
  req.against = ops::wholeNumber(arg(args, "against"));
  req.patch = arg(args, "patch").isBool() && *std::get_if<bool>(&arg(args, "patch").data);
  if (req.path.empty() && req.version == 0) {
    return problem("missing_argument", "version is required for this action", 2);
  }
  if (!req.path.empty() && req.against != 0) {
    return problem("invalid_arguments", "against compares two versions; leave out path", 2);
  }
  auto report = ops::diff(c, req, call);
  if (!report) return report.error();
  return boundedDiff(*report);
}

}  // namespace folivane::mcp
