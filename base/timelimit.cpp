/*
 * Reads the environment anew at each call and falls back to the given limit whenever the value is
 * unusable.
 */
#include "base/timelimit.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace folivane {

std::chrono::milliseconds timeLimit(std::chrono::milliseconds limit) {
  const char* asked = std::getenv(kTestTimeLimitVariable);
  if (asked == nullptr || *asked == '\0') return limit;
  const std::string_view text(asked);
  long long ms = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // With a limit of 5000, "200" gives 200, while "200ms", "0" and "9000" leave 5000.
  if (err != std::errc() || end != text.data() + text.size() || ms < 1 || ms > limit.count()) {
    return limit;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace folivane
