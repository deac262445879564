#pragma once
// The browser's profile folder: its name (which carries the owning process's id, so that a
// later run can tell a folder whose owner is gone), the preferences written into it before the
// browser starts, and the clean-up of folders left behind by runs that were killed.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::browser {

// The name every profile folder begins with; the owner's process id and a random part follow.
inline constexpr std::string_view kProfilePrefix = "folivane-browser-";

// Where profile folders are made: $TMPDIR, else /tmp; /tmp also when $TMPDIR is so long that
// the browser's socket below the profile would pass the system's bound on socket names.
std::string profileParent();

// "folivane-browser-PID-" for this process.
std::string profilePrefix();

// Writes the preferences the browser reads at its start: no network prediction (no
// connection opened ahead of a request that is then refused). Error: a plain failure naming the
// file.
Status writePreferences(const std::string& profile);

// Removes the folders in `parent` named "folivane-browser-PID-..." that this user owns, that
// are real folders (never links) and whose process PID no longer exists. Nothing else is
// touched; what cannot be removed is left.
void removeStaleProfiles(const std::string& parent);

}  // namespace folivane::browser
