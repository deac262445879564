#pragma once
// The unified difference of two texts, made by libgit2 (git's own line difference). libgit2 is
// opened with dlopen the first time a patch is asked for, so that no other command pays for
// loading it and its dependencies.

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

}  // namespace folivane::ops
