/*
 * Turns the numbers the service sends into the bounds a local plan is checked against, and holds
 * the key test that callers run ahead of a request.
 */
#include "ops/limits.hpp"

#include <cmath>
#include <limits>

#include "service/api.hpp"

namespace folivane::ops {

std::int64_t wholeNumber(const json::Value& value) {
  const double d = number(value);
  // 2^63 is exact as a double while the largest int64 is not, hence `>=`. The range is tested
  // before the cast, since casting a double outside it is undefined.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (std::isnan(d)) return 0;
  if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bundle::planLimits limitsFrom(const json::Value& answer) {
  return bundle::planLimits{wholeNumber(at(answer, "files")),
                            wholeNumber(at(answer, "document_bytes"))};
}

Result<bundle::planLimits> accountLimits(const service::client& c,
                                         const service::callOptions& call) {
  auto answer = service::api::limits(c, call);
  if (!answer) return answer.error();
  return limitsFrom(*answer);
}

Status requireKey(const service::client& c) {
  if (!c.cfg.Key.empty()) return {};
  return problem("authentication",
                 "No API key. Set FOLIVANE_API_KEY or run folivane init --key-stdin", 3);
}

}  // namespace folivane::ops
