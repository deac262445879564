#include "bundle/tags.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folivane::bundle {
namespace {

TEST(splitTag, longestNameFollowedByAWordBoundary) {
  const struct {
    std::string tag;
    std::string name;
    std::string attributes;
  } cases[] = {
      {"<a>", "a", ""},
      {"<IMG src=x>", "IMG", " src=x"},
      {"<my-el2 a=b>", "my-el2", " a=b"},
      {"<my- x>", "my", "- x"},           // no boundary between "-" and " "
      {"<a->", "a", "-"},
      {"<a-b_>", "a-", "b_"},             // no boundary between "b" and "_"
      {"<br/>", "br", "/"},
      {"<p\n class=x>", "p", "\n class=x"},
      {"<\xC5\xBFvg>", "\xC5\xBFvg", ""},  // U+017F matches s case-insensitively
      {"<a\xC5\xBF>", "a", "\xC5\xBF"},
      {"<b\xE2\x84\xAA-x y>", "b\xE2\x84\xAA-x", " y"},  // U+212A matches k
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const tagParts parts = splitTag(c.tag);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(parts.attributes, c.attributes);
  }
}

}  // namespace
}  // namespace folivane::bundle
