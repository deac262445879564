/*
 * Prepares a local bundle for validation, choosing the limits first and handing the call's
 * cancellation down to the file walk.
 */
#include "ops/check.hpp"

#include "ops/limits.hpp"

namespace folivane::ops {

bundle::prepareBound walkBound(const service::callOptions& call) {
  bundle::prepareBound bound{true, {}};
  if (call.cancel) bound.stop = [cancel = call.cancel] { return cancel->cancelled(); };
  return bound;
}

Result<bundle::preparedBundle> check(const service::client& c, std::string_view path,
                                     const checkLimits& from, const service::callOptions& call) {
  if (auto named = bundle::requirePath(path); !named) return named.error();
  bundle::planLimits limits = from.fallback;
  if (from.askService && !c.cfg.Key.empty()) {
    // A failed request leaves the fallback in place, so the check still gives an answer when the
    // service cannot be reached.
    if (auto asked = accountLimits(c, call)) limits = *asked;
  }
  return bundle::prepareBundle(path, limits, bundle::entryPage::analyze, walkBound(call));
}

}  // namespace folivane::ops
