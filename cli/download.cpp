#include "cli/download.hpp"

#include "cli/progress.hpp"
#include "service/download.hpp"

namespace folivane::cli {

Status downloadBundle(const service::client& c, std::string_view id, const options& opts,
                      Output& out) {
  const std::string& path = opts.value("out");
  // On a terminal the transfer shows a progress line (the archive's size is not known ahead),
  // erased before the result or the failure is printed.
  Progress progress("Downloading", 0, opts);
  service::callOptions call;
  if (progress.enabled())
    call.progress = [&progress](std::uint64_t done) { progress.update(done); };
  auto saved = service::saveBundle(c, id, opts.value("version_"), path, call);
  progress.finish();
  if (!saved) return saved.error();
  const json::Object result{{"saved", json::Value(path)}, {"bytes", json::Value(*saved)}};
  return emit(out, json::Value(result), opts);
}

}  // namespace folivane::cli
