#pragma once
// The unified difference of two texts, made by libgit2 (git's own line difference). libgit2 is
// opened with dlopen the first time a patch is asked for, so that no other command pays for
// loading it and its dependencies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::ops {

inline constexpr std::string_view kGitLibrary = "libgit2.so.1.5";

// "--- a/PATH", "+++ b/PATH" and the hunks with three lines of context, as git diff writes them;
// nothing (no patch) when libgit2 takes either side for binary data. Error: a plain failure when
// libgit2 cannot be loaded or refuses the buffers.
Result<std::optional<std::string>> unifiedPatch(std::string_view path, std::string_view before,
                                                std::string_view after);

// The lines of a text: its line ends, and one more for a last line without one.
std::int64_t lineCount(std::string_view text);

// The most bytes `unifiedPatch` writes for these texts, known before it runs: its two file
// header lines, every line of both texts with its mark and line end, the end-of-file notes, and
// a hunk header of at most kMaxHunkHeader bytes for every fifteen lines (hunks with three lines
// of context are at least seven unchanged lines apart) and one more.
inline constexpr std::size_t kMaxHunkHeader = 160;
std::int64_t patchBound(std::string_view path, std::string_view before, std::string_view after);

}  // namespace folivane::ops
