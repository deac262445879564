#include <gtest/gtest.h>

#include <string>

#include "base/sha256.hpp"
#include "ops/diff.hpp"
#include "ops/patch.hpp"

namespace folivane::ops {
namespace {

TEST(unifiedPatch, writesGitsHunksUnderItsOwnFileHeader) {
  auto patch = unifiedPatch("css/a.css", "a\nb\nc\nd\n", "a\nB\nc\nd\ne");
  ASSERT_TRUE(patch);
  ASSERT_TRUE(patch->has_value());
  EXPECT_EQ(**patch,
            "--- a/css/a.css\n+++ b/css/a.css\n@@ -1,4 +1,5 @@\n a\n-b\n+B\n c\n d\n+e\n"
            "\\ No newline at end of file\n");
}

// Each expected text is what git writes for the pair: where an edit could be told in several
// ways, the same way; the nearest line above a hunk that starts like a name after its header;
// hunks closer than twice the context merged; the ends of files without a line feed.
TEST(unifiedPatch, tellsEachChangeAsGitDoes) {
  const auto numbered = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
    return s;
  };
  const struct {
    std::string before, after, hunks;
  } cases[] = {
      {"a\nb\na\n", "a\nb\na\nb\na\n", "@@ -1,3 +1,5 @@\n a\n b\n a\n+b\n+a\n"},
      {"x = 1;\n\nreturn;\n", "x = 1;\nx = 1;\n\nreturn;\n",
       "@@ -1,3 +1,4 @@\n x = 1;\n+x = 1;\n \n return;\n"},
      {"int f()\n{\n  a\n  b\n  c\n  d\n  e\n  f\n}\n",
       "int f()\n{\n  a\n  b\n  c\n  new\n  d\n  e\n  f\n}\n",
       "@@ -3,6 +3,7 @@ int f()\n   a\n   b\n   c\n+  new\n   d\n   e\n   f\n"},
      {numbered(1, 20), numbered(1, 2) + "X\n" + numbered(4, 16) + "Y\n" + numbered(18, 20),
       "@@ -1,6 +1,6 @@\n l1\n l2\n-l3\n+X\n l4\n l5\n l6\n"
       "@@ -14,7 +14,7 @@ l13\n l14\n l15\n l16\n-l17\n+Y\n l18\n l19\n l20\n"},
      {numbered(1, 12), numbered(1, 2) + "X\n" + numbered(4, 8) + "Y\n" + numbered(10, 12),
       "@@ -1,12 +1,12 @@\n l1\n l2\n-l3\n+X\n l4\n l5\n l6\n l7\n l8\n-l9\n+Y\n l10\n l11\n "
       "l12\n"},
      {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"same\nlast", "changed\nlast",
       "@@ -1,2 +1,2 @@\n-same\n+changed\n last\n\\ No newline at end of file\n"},
      {"", "a\n", "@@ -0,0 +1 @@\n+a\n"},
      {"a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + "|" + c.after);
    auto patch = unifiedPatch("f", c.before, c.after);
    ASSERT_TRUE(patch);
    ASSERT_TRUE(patch->has_value());
    EXPECT_EQ(**patch, "--- a/f\n+++ b/f\n" + c.hunks);
  }
}

TEST(unifiedPatch, givesNoneForBinaryData) {
  auto patch = unifiedPatch("a.txt", std::string("x\0y", 3), "xy");
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch->has_value());
  // git looks at the first 8000 bytes only.
  for (const std::size_t at : {std::size_t{7999}, std::size_t{8000}}) {
    std::string late(9000, 'a');
    late[at] = '\0';
    auto other = unifiedPatch("a.txt", late, "b\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->has_value(), at == 8000) << at;
  }
}

TEST(patchable, knowsTheTextTypesByExtension) {
  for (const char* path : {"index.html", "a/b.HTM", "s.css", "x.js", "m.mjs", "d.json", "i.svg",
                           "n.txt", "r.md", "c.vtt"}) {
    EXPECT_TRUE(patchable(path)) << path;
  }
  for (const char* path : {"logo.png", "font.woff2", "README", "dir.html/file", "a.map", "x.pdf"}) {
    EXPECT_FALSE(patchable(path)) << path;
  }
}

TEST(Sha256, matchesTheKnownDigestInAnyPieces) {
  Sha256 hash;
  hash.update("ab");
  hash.update("c");
  const auto digest = hash.finish();
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);  // SHA-256("abc") = ba7816bf...f20015ad
  hash.update("abc");
  EXPECT_EQ(hash.finish(), digest);  // finish starts anew
}

}  // namespace
}  // namespace folivane::ops
