#include "cli/download.hpp"

#include "service/download.hpp"

namespace folivane::cli {

Status downloadBundle(const service::client& c, std::string_view id, const options& opts,
                      Output& out) {
  const std::string& path = opts.value("out");
  auto saved = service::saveBundle(c, id, opts.value("version_"), path);
  if (!saved) return saved.error();
  const json::Object result{{"saved", json::Value(path)}, {"bytes", json::Value(*saved)}};
  return emit(out, json::Value(result), opts);
}

}  // namespace folivane::cli
