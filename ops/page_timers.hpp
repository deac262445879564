#pragma once
// The page's timers, watched so that a fault a timer raises soon after the page went quiet is
// still seen: a script run before the page's own wraps setTimeout and setInterval and keeps the
// due time of each timer not yet run (an interval counts once); a query asks, at the moment the
// page went quiet, when the last of those due within a horizon falls. Animation frames are not
// watched. The script's entry point has a name of the run's own.

#include <chrono>
#include <string>

namespace folivane::ops {

// The script run before the page's own, its query function under `name`.
std::string timerWatch(const std::string& name);

// An expression whose value is the number of milliseconds from now until the last timer that is
// due within `horizon` (0 when none, or when the watch is not there).
std::string timerQuery(const std::string& name, std::chrono::milliseconds horizon);

}  // namespace folivane::ops
