/*
 * Prepares a local bundle against the account's limits and streams it to the service. Publishing
 * runs the preparation, then the builder of "meta", then the upload, and the first failure ends
 * the run with that step's error. Progress is told in file bytes, although the transfer carries
 * more than the files.
 */
#include "ops/publish.hpp"

#include <algorithm>

#include "bundle/prepare.hpp"
#include "ops/check.hpp"
#include "ops/limits.hpp"
#include "service/upload.hpp"

namespace folivane::ops {

// A negative size counts as 0; cast as it is, -1 would add 2^64 - 1 to the total.
std::uint64_t uploadTotal(const std::vector<bundle::localFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files)
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.Size, 0));
  return total;
}

Result<bundle::preparedBundle> prepareUpload(const service::client& c, std::string_view path,
                                             const service::callOptions& call) {
  // Local checks come before any request.
  if (auto named = bundle::requirePath(path); !named) return named.error();
  auto limits = accountLimits(c, call);
  if (!limits) return limits.error();
  auto prepared = bundle::prepareBundle(path, *limits, bundle::entryPage::verify, walkBound(call));
  if (!prepared) return prepared.error();
  if (!prepared->plan.Errors.empty()) {
    return problem("bundle_invalid", prepared->plan.Errors.front().Message, 2);
  }
  return prepared;
}

Result<json::Value> publish(const service::client& c, const publishRequest& req,
                            const progressSink& progress, const service::callOptions& call) {
  auto prepared = prepareUpload(c, req.path, call);
  if (!prepared) return prepared.error();
  // Without a builder, an empty object is sent.
  auto meta = req.meta ? req.meta() : Result<json::Value>(json::Value(json::Object{}));
  if (!meta) return meta.error();
  service::callOptions sending = call;
  if (progress) {
    const std::uint64_t total = uploadTotal(prepared->files);
    // The body also carries the form framing and "meta"; what is told never passes the total.
    sending.progress = [&progress, total](std::uint64_t sent) {
      // With 1000 bytes of files, 1200 bytes sent are told as 1000 of 1000.
      progress(std::min(sent, total), total);
    };
  }
  return service::upload(c, req.endpoint, prepared->files, *meta, sending);
}

}  // namespace folivane::ops
