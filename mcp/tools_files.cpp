// The two tools that work on local files: "folivane_check" and "folivane_publish".

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "bundle/files.hpp"
#include "bundle/html.hpp"
#include "bundle/plan.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"
#include "service/api.hpp"
#include "service/upload.hpp"

namespace folivane::mcp {

namespace {

// The free-tier limits the offline check applies.
constexpr std::int64_t kCheckFiles = 25;
constexpr std::int64_t kCheckBytes = 5242880;
constexpr std::size_t kIssuesListed = 5;
constexpr std::size_t kIssueMessageChars = 200;


// The first five issues as {"code", "message"}, the message cut to 200 characters.
json::Array summaries(const std::vector<bundle::issue>& issues) {
  json::Array out;
  for (std::size_t i = 0; i < issues.size() && i < kIssuesListed; ++i) {
    json::Object s;
    s.emplace("code", issues[i].Code);
    s.emplace("message", excerpt(issues[i].Message, kIssueMessageChars));
    out.emplace_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<json::Value> checkTool(const json::Object& args) {
  auto files = bundle::collectFiles(text(arg(args, "path")));
  if (!files) return files.error();
  const bundle::bundlePlan plan = bundle::planBundle(*files, kCheckFiles, kCheckBytes, kCheckBytes);
  std::vector<bundle::issue> warnings = plan.Warnings;
  if (plan.Errors.empty()) {
    const auto entry = std::find_if(files->begin(), files->end(), [&](const bundle::localFile& f) {
      auto it = plan.Paths.find(f.Rel);
      return it != plan.Paths.end() && it->second == plan.Entry;
    });
    if (entry != files->end()) {
      auto page = bundle::readLocal(*entry);
      if (!page) return page.error();
      for (auto& w : bundle::analyzeHTML(*page)) warnings.push_back(std::move(w));
    }
  }
  json::Object result;
  result.emplace("ok", plan.Errors.empty());
  result.emplace("files", static_cast<std::int64_t>(files->size()));
  result.emplace("bytes", plan.Bytes);
  result.emplace("errors", summaries(plan.Errors));
  result.emplace("error_count", static_cast<std::int64_t>(plan.Errors.size()));
  result.emplace("warnings", summaries(warnings));
  result.emplace("warning_count", static_cast<std::int64_t>(warnings.size()));
  result.emplace("limits_source", "free-tier offline defaults; publishing checks current account limits");
  return json::Value(std::move(result));
}

Result<json::Value> publishTool(const service::client& c, const json::Object& args,
                                const ProgressFn& progress) {
  const std::string& documentId = text(arg(args, "document_id"));
  const bool revision = !documentId.empty();
  if (revision) {
    const json::Value& base = arg(args, "base_version");
    if (base.isNull() || (base.isString() && text(base).empty())) {
      return problem("missing_argument", "base_version is required for this action", 2);
    }
    for (const std::string_view name : {"title", "visibility", "link_label"}) {
      if (!arg(args, name).isNull()) {
        return problem("invalid_update",
                       "Updates accept label, base_version and annotations. Manage links separately", 2);
      }
    }
  }
  auto limits = service::api::limits(c);
  if (!limits) return limits.error();
  const std::int64_t maxFiles = wholeCount(at(*limits, "files"));
  const std::int64_t maxBytes = wholeCount(at(*limits, "document_bytes"));

  auto files = bundle::collectFiles(text(arg(args, "path")));
  if (!files) return files.error();
  const bundle::bundlePlan plan = bundle::planBundle(*files, maxFiles, maxBytes, maxBytes);
  if (!plan.Errors.empty()) return problem("bundle_invalid", plan.Errors.front().Message, 2);

  const json::Value all(args);
  json::Value fields;
  std::string path;
  if (revision) {
    fields = selectFields(all, "label annotations base_version");
    path = service::api::versionsPath(documentId);
  } else {
    fields = selectFields(all, "title visibility label annotations");
    if (!arg(args, "link_label").isNull()) {
      json::Value link = selectFields(all, "expires");
      (*link.object())["label"] = arg(args, "link_label");
      (*fields.object())["link"] = std::move(link);
    }
    path = std::string(service::api::kDocumentsPath);
  }

  service::client sender = c;
  if (progress) {
    std::uint64_t total = 0;
    for (const auto& f : *files) total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.Size, 0));
    // The body also carries the form framing and "meta"; what is reported never passes the total.
    sender.progress = [progress, total](std::uint64_t sent) { progress(std::min(sent, total), total); };
  }
  auto answer = service::upload(sender, path, *files, fields);
  if (!answer) return answer.error();
  return publishResult(*answer);
}

}  // namespace folivane::mcp
