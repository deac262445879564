#include "ops/publish.hpp"

#include <algorithm>

#include "ops/check.hpp"
#include "ops/limits.hpp"
#include "service/upload.hpp"

namespace folivane::ops {

std::uint64_t uploadTotal(const std::vector<bundle::localFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files)
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.Size, 0));
  return total;
}

Result<preparedBundle> prepareUpload(const service::client& c, std::string_view path) {
  // Local checks come before any request.
  if (auto named = requirePath(path); !named) return named.error();
  auto limit = accountLimits(c);
  if (!limit) return limit.error();
  auto prepared = prepareBundle(path, *limit, entryPage::verify, nullptr, c.ctx.get(), true);
  if (!prepared) return prepared.error();
  if (!prepared->plan.Errors.empty()) {
    return problem("bundle_invalid", prepared->plan.Errors.front().Message, 2);
  }
  return prepared;
}

Result<json::Value> publish(const service::client& c, const publishRequest& req,
                            const progressSink& progress) {
  auto prepared = prepareUpload(c, req.path);
  if (!prepared) return prepared.error();
  auto meta = req.meta ? req.meta() : Result<json::Value>(json::Value(json::Object{}));
  if (!meta) return meta.error();
  service::client sender = c;
  if (progress) {
    const std::uint64_t total = uploadTotal(prepared->files);
    // The body also carries the form framing and "meta"; what is told never passes the total.
    sender.progress = [&progress, total](std::uint64_t sent) {
      progress(std::min(sent, total), total);
    };
  }
  return service::upload(sender, req.endpoint, prepared->files, *meta);
}

}  // namespace folivane::ops
