/*
 * Fetches a stored version's archive by passing the request on to the service layer.
 */
#include "ops/download.hpp"

#include "service/download.hpp"

namespace folivane::ops {

Result<std::int64_t> download(const service::client& c, std::string_view id,
                              std::string_view version, const std::string& out,
                              const progressSink& progress, const service::callOptions& call) {
  service::callOptions receiving = call;
  // Captured by reference: the caller's sink outlives `receiving`, which ends with this call.
  if (progress) receiving.progress = [&progress](std::uint64_t got) { progress(got, 0); };
  return service::saveBundle(c, id, version, out, receiving);
}

}  // namespace folivane::ops
