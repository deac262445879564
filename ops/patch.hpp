#pragma once
// The unified difference of two texts, as git writes it: the shortest edit script of their lines
// (Debian's header-only dtl), each ambiguous change moved down as git moves it, three lines of
// context.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::ops {

// "--- a/PATH", "+++ b/PATH" and the hunks with three lines of context, as git diff writes them;
// nothing (no patch) when either side looks like binary data by git's rule. The Result is kept
// for callers: making a patch does not fail.
Result<std::optional<std::string>> unifiedPatch(std::string_view path, std::string_view before,
                                                std::string_view after);

}  // namespace folivane::ops
