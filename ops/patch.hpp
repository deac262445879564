#pragma once
// The unified difference of two texts, as git writes it: the shortest edit script of their lines
// (Debian's header-only dtl), each ambiguous change moved down as git moves it, three lines of
// context.

#include <cstdint>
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

// The lines of a text: its line ends, and one more for a last line without one.
std::int64_t lineCount(std::string_view text);

// The most bytes `unifiedPatch` writes for these texts, known before it runs: its two file
// header lines, every line of both texts with its mark and line end, the end-of-file notes, and
// a hunk header of at most kMaxHunkHeader bytes for every fifteen lines (hunks with three lines
// of context are at least seven unchanged lines apart) and one more. A hunk header is its two
// ranges (line numbers of texts of at most a few hundred thousand lines) and at most 80 bytes
// of the function line.
inline constexpr std::size_t kMaxHunkHeader = 160;
std::int64_t patchBound(std::string_view path, std::string_view before, std::string_view after);

}  // namespace folivane::ops
