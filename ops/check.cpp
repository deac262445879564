#include "ops/check.hpp"

#include "ops/limits.hpp"

namespace folivane::ops {

Result<bundle::preparedBundle> check(const service::client& c, std::string_view path,
                                     const checkLimits& from, const service::callOptions& call) {
  bundle::planLimits limits = from.fallback;
  if (from.askService && !c.cfg.Key.empty()) {
    if (auto asked = accountLimits(c, call)) limits = *asked;
  }
  return bundle::prepareBundle(path, limits, bundle::entryPage::analyze);
}

}  // namespace folivane::ops
