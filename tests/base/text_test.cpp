/*
 * Checks the helpers that make text fit for a URL segment or a terminal line and that measure or
 * split it. Inputs are written as UTF-8 bytes, so that characters on either side of a range and
 * broken sequences can be tested exactly.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace folivane {
namespace {

// A segment that is just "." or ".." would be a step in a path, so its dots are encoded; "..." has
// no such meaning and stays.
TEST(escaped, keepsTheSegmentSafeCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"doc_1", "doc_1"},
      {"a-b_c.d~e$f&g+h:i=j@k", "a-b_c.d~e$f&g+h:i=j@k"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"a?b#c;d,e%f", "a%3Fb%23c%3Bd%2Ce%25f"},
      {"\xc3\xa9", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

TEST(plainLine, replacesWhatSteersATerminal) {
  // Tabs and newlines are replaced as well. The ranges U+0080 to U+009F, U+202A to U+202E and
  // U+2066 to U+2069 are tested at their ends, with the neighbours U+00A0, U+2029, U+202F, U+2065
  // and U+206A kept.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9 \xE2\x80\x8F ok", "plain \xC3\xA9t\xC3\xA9 \xE2\x80\x8F ok"},
      {"a\tb\nc\x1b[2J\x7f",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD[2J\xEF\xBF\xBD"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xA0"},
      {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF",
       "\xE2\x80\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA",
       "\xE2\x81\xA5\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x81\xAA"},
      {"bad \xFF\xC2", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainLine(c.in), c.out) << c.in;
}

TEST(excerpt, countsCodePoints) {
  EXPECT_EQ(excerpt("abc", 5), "abc");
  EXPECT_EQ(excerpt("abcdef", 3), "abc");
  EXPECT_EQ(excerpt("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(excerpt("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  // An invalid byte counts as one code point: "a", the emoji and 0xFF make three.
  EXPECT_EQ(codePoints("a\xf0\x9f\x98\x80\xff"), 3u);
}

TEST(words, splitAtWhiteSpace) {
  EXPECT_EQ(words("  a b\tc  ").size(), 3u);
  EXPECT_TRUE(contains("check doctor templates", "doctor"));
  // Only a whole word matches, not the start of one.
  EXPECT_FALSE(contains("check doctor templates", "doc"));
}

}  // namespace
}  // namespace folivane
