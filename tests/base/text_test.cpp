#include "base/text.hpp"

#include <gtest/gtest.h>

namespace folivane {
namespace {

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

TEST(excerpt, countsCodePoints) {
  EXPECT_EQ(excerpt("abc", 5), "abc");
  EXPECT_EQ(excerpt("abcdef", 3), "abc");
  EXPECT_EQ(excerpt("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(excerpt("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(codePoints("a\xf0\x9f\x98\x80\xff"), 3u);
}

TEST(words, splitAtWhiteSpace) {
  EXPECT_EQ(words("  a b\tc  ").size(), 3u);
  EXPECT_TRUE(contains("check doctor templates", "doctor"));
  EXPECT_FALSE(contains("check doctor templates", "doc"));
}

}  // namespace
}  // namespace folivane
