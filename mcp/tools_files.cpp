// The two tools that work on local files: "folivane_check" and "folivane_publish".

#include <string>
#include <vector>

#include "base/text.hpp"
#include "bundle/plan.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"
#include "ops/check.hpp"
#include "ops/publish.hpp"
#include "service/api.hpp"

namespace folivane::mcp {

namespace {

constexpr std::size_t kIssuesListed = 5;
// Limits the length of a message only. The codes are passed through whole.
constexpr std::size_t kIssueMessageChars = 200;

// The first five issues as {"code", "message"}, the message cut to 200 characters.
json::Array summaries(const std::vector<bundle::issue>& issues) {
  json::Array out;
  for (std::size_t i = 0; i < issues.size() && i < kIssuesListed; ++i) {
    json::Object s;
    s.emplace("code", issues[i].Code);
    // Bounding both the number of issues and each message keeps the result small however many
    // problems a bundle has.
    s.emplace("message", excerpt(issues[i].Message, kIssueMessageChars));
    out.emplace_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<json::Value> checkTool(const service::client& c, const service::callOptions& call,
                              const json::Object& args, const ProgressFn& /*progress*/) {
  // kOfflineCheck has askService off, so no limits are requested even when the client has a key.
  auto report = ops::check(c, text(arg(args, "path")), ops::kOfflineCheck, call);
  if (!report) return report.error();
  const bundle::bundlePlan& plan = report->plan;
  json::Object result;
  // A bundle with errors is still an ordinary result, with ok false. Only a preparation that could
  // not be carried out becomes the call's error.
  result.emplace("ok", report->ok());
  result.emplace("files", report->count);
  result.emplace("bytes", plan.Bytes);
  result.emplace("errors", summaries(plan.Errors));
  // Counts the full list, so 12 errors give five summaries and an error_count of 12.
  result.emplace("error_count", static_cast<std::int64_t>(plan.Errors.size()));
  result.emplace("warnings", summaries(report->warnings));
  result.emplace("warning_count", static_cast<std::int64_t>(report->warnings.size()));
  result.emplace("limits_source",
                 "free-tier offline defaults; publishing checks current account limits");
  return json::Value(std::move(result));
}

Result<json::Value> publishTool(const service::client& c, const service::callOptions& call,
                                const json::Object& args, const ProgressFn& progress) {
  const std::string& documentId = text(arg(args, "document_id"));
  // A document_id turns the call into a new version of that document. Without one, or with an
  // empty one, a new document is created.
  const bool revision = !documentId.empty();
  if (revision) {
    const json::Value& base = arg(args, "base_version");
    // An empty string counts as absent, while a number such as 3 passes.
    if (base.isNull() || (base.isString() && text(base).empty())) {
      return problem("missing_argument", "base_version is required for this action", 2);
    }
    // Refused instead of ignored, so that a caller does not believe an update changed them.
    for (const std::string_view name : {"title", "visibility", "link_label"}) {
      if (!arg(args, name).isNull()) {
        return problem(
            "invalid_update",
            "Updates accept label, base_version and annotations. Manage links separately", 2);
      }
    }
  }
  // Holds args by reference, so it must be run before publishTool returns. The fields are named
  // one by one, which keeps path and document_id out of the metadata.
  const auto meta = [&args, revision]() -> Result<json::Value> {
    const json::Value all(args);
    if (revision) return selectFields(all, "label annotations base_version");
    json::Value fields = selectFields(all, "title visibility label annotations");
    // The link object exists only when link_label is given, and expires is copied only into it.
    if (!arg(args, "link_label").isNull()) {
      json::Value link = selectFields(all, "expires");
      (*link.object())["label"] = arg(args, "link_label");
      (*fields.object())["link"] = std::move(link);
    }
    return fields;
  };
  std::string endpoint =
      revision ? service::api::versionsPath(documentId) : std::string(service::api::kDocumentsPath);
  auto answer =
      ops::publish(c, {text(arg(args, "path")), std::move(endpoint), meta}, progress, call);
  if (!answer) return answer.error();
  return publishResult(*answer);
}

}  // namespace folivane::mcp
