#pragma once
// The one reading of the setting that shortens time limits for the tests.

#include <chrono>

namespace folivane {

// The environment variable that shortens every time limit, for the tests alone: a number of
// milliseconds; a limit longer than it is cut to it. It never lengthens a limit and does nothing
// else; any value that is not a whole number from 1 up is ignored.
inline constexpr const char* kTestTimeLimitVariable = "FOLIVANE_TEST_TIME_LIMIT_MS";

// `limit`, or the shorter time kTestTimeLimitVariable asks for.
std::chrono::milliseconds timeLimit(std::chrono::milliseconds limit);

}  // namespace folivane
