/*
 * Checks duration, which turns text such as "2 weeks" into seconds. Its result has two layers: the
 * outer one tells failure from success, and the inner one is empty when no limit was asked for.
 * Refusals come with one of two messages, depending on whether the form is wrong or the span is
 * too large.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/cmd_sharing.hpp"

namespace folivane::cli {
namespace {

constexpr const char* kInvalid = "Invalid duration; use 30m, 24h, 14d, 2w, or never";
constexpr const char* kTooLarge = "Duration is too large";

// Case does not matter, and white space may stand around the text and between number and unit.
// "0s" is a span of zero seconds, unlike a bare "0", and leading zeros stay decimal: "007m" is 7 *
// 60 = 420.
TEST(duration, acceptsSpansInEveryUnitSpelling) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"0s", 0},
      {"45s", 45},
      {"1sec", 1},
      {"5m", 300},
      {"30 min", 1800},
      {"3hr", 10800},
      {"24H", 86400},
      {"\t24 h\n", 86400},
      {"14d", 1209600},
      {"1 day", 86400},
      {"2DAYS", 172800},
      {"1w", 604800},
      {"1wk", 604800},
      {"2weeks", 1209600},
      {" 2 weeks ", 1209600},
      {"1 Week", 604800},
      {"007m", 420},
      {"2W\xE2\x84\xAA", 1209600} /* Kelvin sign, lowered to k */,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = duration(c.text);
    ASSERT_TRUE(got) << got.error().text();
    // The inner value must be checked before the double dereference, since success alone may also
    // mean no limit.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.seconds);
  }
}

// Only a single bare "0" has this meaning; "00" is refused as a number without a unit.
TEST(duration, neverNoneAndZeroMeanNoLimit) {
  for (const char* text : {"never", "NONE", " Never ", "0", " 0\n"}) {
    SCOPED_TRACE(text);
    const auto got = duration(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(duration, refusesOtherForms) {
  // A span is one unsigned whole number and one unit with nothing after it. Digits and spaces
  // outside ASCII are not accepted.
  for (const char* text : {"1.5h", "-5m", "+5m", "3mo", "10", "00", "", "   ", "h", "5 m s", "5ms",
                           "1y", "2 weeks ago", "\xd9\xa3h" /* Arabic-Indic three */,
                           "1\xc2\xa0h" /* no-break space inside */}) {
    SCOPED_TRACE(text);
    const auto got = duration(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "usage");
    EXPECT_EQ(got.error().text(), kInvalid);
    EXPECT_EQ(got.error().exit(), 2);
  }
}

// The limit is 9007199254740991, or 2^53 - 1, and applies to the seconds, not to the number typed.
// 104249991374 days are 9007199254713600 seconds and fit, while one more day adds 86400 and passes
// the limit. Each pair of cases straddles that border for its unit.
TEST(duration, staysWithinExactJSONIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // nothing: too large
  };
  const Case cases[] = {
      {"104249991374d", 104249991374LL * 86400},    {"104249991375d", std::nullopt},
      {"14892855910w", 14892855910LL * 604800},     {"14892855911w", std::nullopt},
      {"2501999792983h", 2501999792983LL * 3600},   {"2501999792984h", std::nullopt},
      {"150119987579016m", 150119987579016LL * 60}, {"150119987579017min", std::nullopt},
      {"9007199254740991s", 9007199254740991LL},    {"9007199254740992s", std::nullopt},
      {"9223372036854775807s", std::nullopt},       {"99999999999999999999s", std::nullopt},
      {"123456789012345678901234d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = duration(c.text);
    if (c.seconds) {
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *c.seconds);
    } else {
      ASSERT_FALSE(got);
      // Numbers too long for 64 bits must also end here: their form is valid, so the message is
      // about size.
      EXPECT_EQ(got.error().text(), kTooLarge);
      EXPECT_EQ(got.error().exit(), 2);
    }
  }
}

}  // namespace
}  // namespace folivane::cli
