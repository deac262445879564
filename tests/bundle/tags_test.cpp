#include "bundle/tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
      {"<my- x>", "my", "- x"},  // no boundary between "-" and " "
      {"<a->", "a", "-"},
      {"<a-b_>", "a-", "b_"},  // no boundary between "b" and "_"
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

TEST(tagNameEnd, needsANameAndAWordBoundary) {
  const struct {
    std::string text;
    std::size_t less;
    std::size_t end;
  } cases[] = {
      {"<a>", 0, 2},
      {"x<img src=y>", 1, 5},
      {"<a_b>", 0, 0},  // no boundary anywhere in a_b
      {"<1a>", 0, 0},   // a name begins with a letter
      {"< a>", 0, 0},
      {"<", 0, 0},
      {"<ab", 0, 3},         // the text's end counts as a boundary; the caller needs a ">"
      {"<\xC5\xBF>", 0, 0},  // U+017F is a name character but not a word character
      {"<\xC5\xBF"
       "a>",
       0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tagNameEnd(c.text, c.less), c.end);
  }
}

TEST(AttributeScan, successiveMatchesAsTheEngineFindsThem) {
  using pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string text;
    pairs want;
  } cases[] = {
      {R"a( src="a" HREF='b' Action="c" poster='d' data="e")a",
       {{"src", "a"}, {"HREF", "b"}, {"Action", "c"}, {"poster", "d"}, {"data", "e"}}},
      {R"a(src="at start")a", {{"src", "at start"}}},
      {"\tsrc \n=\r 'spaced'", {{"src", "spaced"}}},
      {R"a( xsrc="a" data-src="b" srcset="c" src=d)a", {}},
      {R"a( src="")a", {}},
      {R"a( src="unclosed)a", {}},
      // Either quote closes a value, whichever opened it.
      {R"a( src='mixed" data="x')a", {{"src", "mixed"}, {"data", "x"}}},
      // A value may hold white space and a name: the match inside comes first.
      {R"a( alt="x src='inner'" src="outer")a", {{"src", "inner"}, {"src", "outer"}}},
      {R"a( alt="y src=" data="z")a", {{"src", " data="}}},
      {R"a( title="a" src="b=c" data="d")a", {{"src", "b=c"}, {"data", "d"}}},
      {"=src=\"a\"", {}},
      {" \xC5\xBFrc=\"folded\" po\xC5\xBFter='too'",
       {{"\xC5\xBFrc", "folded"}, {"po\xC5\xBFter", "too"}}},
      {"\xC5\xBFrc=\"no space before\"", {{"\xC5\xBFrc", "no space before"}}},
      {"x\xC5\xBFrc=\"glued\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AttributeScan scan(c.text);
    attributeMatch m;
    pairs got;
    while (scan.next(m)) got.emplace_back(std::string(m.name), std::string(m.value));
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(scan.next(m));  // stays done
  }
}

}  // namespace
}  // namespace folivane::bundle
