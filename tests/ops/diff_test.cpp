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

TEST(unifiedPatch, givesNoneForBinaryData) {
  auto patch = unifiedPatch("a.txt", std::string("x\0y", 3), "xy");
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch->has_value());
}

TEST(unifiedPatch, neverWritesMoreThanItsBound) {
  // Texts that change everywhere, in runs, at the end without a line end, and long lines under
  // long function contexts: the most every part of the bound is for.
  std::string ab, ba, runs, moved, longLines, otherLong;
  for (int i = 0; i < 3000; ++i) {
    ab += (i * 7919) % 3 ? "a\n" : "b\n";
    ba += (i * 104729) % 5 ? "b\n" : "a\n";
    runs += i % 9 == 0 ? "changed " + std::to_string(i) + "\n" : "kept\n";
    moved += "kept\n";
    longLines += "function" + std::string(300, 'f') + std::to_string(i) + "\n";
    otherLong += (i % 8 ? "function" + std::string(300, 'f') + std::to_string(i) : "x") + "\n";
  }
  const std::pair<std::string, std::string> pairs[] = {
      {ab, ba}, {runs, moved}, {longLines, otherLong}, {"a", "b"}, {"", ab}, {ab, ""}};
  for (const auto& [before, after] : pairs) {
    auto patch = unifiedPatch("some/where.txt", before, after);
    ASSERT_TRUE(patch && patch->has_value());
    EXPECT_LE(static_cast<std::int64_t>((*patch)->size()),
              patchBound("some/where.txt", before, after));
  }
  EXPECT_EQ(lineCount(""), 0);
  EXPECT_EQ(lineCount("a\nb"), 2);
  EXPECT_EQ(lineCount("a\nb\n"), 2);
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
