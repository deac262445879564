#pragma once
// Time spans typed on the command line for the sharing commands.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace folivane::cli {

inline constexpr std::int64_t kMaxExactJSONInteger = 9007199254740991;  // 2^53 - 1

// A span such as "30m", "24 h", "14d" or "2weeks" in whole seconds (case and surrounding white
// space do not matter); nothing for "never", "none" and "0". Units: s/sec, m/min, h/hr,
// d/day/days, w/wk/week/weeks. The result never exceeds 2^53 - 1 so that a JSON number carries
// it exactly. Errors: "usage" / "Invalid duration; use 30m, 24h, 14d, 2w, or never" (2),
// "usage" / "Duration is too large" (2).
Result<std::optional<std::int64_t>> duration(std::string_view text);

}  // namespace folivane::cli
