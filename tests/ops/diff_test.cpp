/*
 * Checks the patches made for pairs of texts in three ways: against fixed expected texts, by
 * applying them to the old text, and against the size promised by patchBound. A result of
 * unifiedPatch has two levels, which the tests open in order: the outer one tells whether the call
 * succeeded, the inner one is empty for binary data. `applied` is a small patch reader of its own,
 * so the random test does not depend on the code under test to judge itself. Shorter tests cover
 * the choice of files by extension and the SHA-256 digest.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "ops/diff.hpp"
#include "ops/patch.hpp"

namespace folivane::ops {
namespace {

TEST(unifiedPatch, writesGitsHunksUnderItsOwnFileHeader) {
  // The new text lacks its last line feed, so the marker follows the added "e" alone. The header
  // counts four old lines and five new ones.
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
  // For example, numbered(1, 3) is "l1\nl2\nl3\n".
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

// Applies a patch made by unifiedPatch to `before`: the text it says `after` is.
std::string applied(const std::string& before, const std::string& patch) {
  // Each piece keeps its line feed, and a last line without one is kept as it is, so the pieces
  // joined together give `before` again.
  std::vector<std::string> old;
  for (std::size_t at = 0; at < before.size();) {
    const std::size_t end = before.find('\n', at);
    const std::size_t next = end == std::string::npos ? before.size() : end + 1;
    old.push_back(before.substr(at, next - at));
    at = next;
  }
  std::string out;
  std::size_t used = 0;  // lines of `old` already copied or replaced
  std::istringstream in(patch);
  std::string line;
  std::string* last = nullptr;
  while (std::getline(in, line)) {
    // This also drops a body line that begins with three dashes or pluses, so the helper suits
    // texts like those below, whose lines begin with "l" or "n".
    if (line.starts_with("---") || line.starts_with("+++")) continue;
    if (line.starts_with("@@ -")) {
      std::size_t start = std::stoul(line.substr(4));
      const std::size_t comma = line.find(',');
      const bool empty = comma < line.find(' ', 4) && line.substr(comma + 1, 1) == "0";
      if (!empty && start > 0) --start;
      for (; used < start; ++used) out += old[used];
      continue;
    }
    // The marker speaks of the line just before it, so the line feed added to that line is taken
    // off again, either from the result or from the removed text.
    if (line == "\\ No newline at end of file") {
      if (last) last->pop_back();
      continue;
    }
    const char origin = line[0];
    std::string text = line.substr(1) + "\n";
    if (origin == ' ' || origin == '-') ++used;
    if (origin == ' ' || origin == '+') {
      // A context line is taken from the patch and not from `old`, so a wrong context line shows
      // up in the result.
      out += text;
      last = &out;
    } else {
      // Static because `last` still points to it in the next turn of the loop, when the marker may
      // follow.
      static std::string discarded;
      discarded = text;
      last = &discarded;
    }
  }
  for (; used < old.size(); ++used) out += old[used];
  return out;
}

// Large and repetitive inputs too: the edit script of a long pair is made in several rounds.
TEST(unifiedPatch, aPatchTurnsTheOldTextIntoTheNewOne) {
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    const int lines = round < 50 ? 1 + static_cast<int>(rng() % 60) : 3000;
    // Four kinds of line give many equal lines and so many possible edit scripts; 200 kinds give
    // mostly distinct ones in the short rounds.
    const unsigned kinds = round % 3 == 0 ? 4 : 200;
    std::vector<std::string> a;
    for (int i = 0; i < lines; ++i) a.push_back("l" + std::to_string(rng() % kinds) + "\n");
    std::vector<std::string> b = a;
    const int edits = static_cast<int>(rng() % static_cast<unsigned>(lines + 1));
    // The loop stops once the text is empty, because the remainder by a size of zero is undefined.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      if (rng() % 2) {
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                 "n" + std::to_string(rng() % kinds) + "\n");
      }
    }
    std::string before, after;
    for (const auto& l : a) before += l;
    for (const auto& l : b) after += l;
    // In these rounds the new text loses its last line feed while the old one keeps it, which
    // brings the marker into play.
    if (round % 4 == 1 && !after.empty()) after.pop_back();
    SCOPED_TRACE(round);
    auto patch = unifiedPatch("f", before, after);
    ASSERT_TRUE(patch && patch->has_value());
    EXPECT_EQ(applied(before, **patch), after);
  }
}

TEST(unifiedPatch, givesNoneForBinaryData) {
  // The length is given because the text would otherwise end at the zero byte. Binary data is not
  // an error: the outer result holds, the inner one is empty.
  auto patch = unifiedPatch("a.txt", std::string("x\0y", 3), "xy");
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch->has_value());
  // git looks at the first 8000 bytes only.
  for (const std::size_t at : {std::size_t{7999}, std::size_t{8000}}) {
    std::string late(9000, 'a');
    late[at] = '\0';
    auto other = unifiedPatch("a.txt", late, "b\n");
    ASSERT_TRUE(other);
    // A zero byte at 7999 is the last one looked at and makes the text binary; at 8000 it is just
    // past the limit and a patch is written.
    EXPECT_EQ(other->has_value(), at == 8000) << at;
  }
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
    // The size is unsigned and the bound signed, so the size is cast before they are compared.
    EXPECT_LE(static_cast<std::int64_t>((*patch)->size()),
              patchBound("some/where.txt", before, after));
  }
  EXPECT_EQ(lineCount(""), 0);
  // A last line without a line feed counts, and a final line feed does not open another line.
  EXPECT_EQ(lineCount("a\nb"), 2);
  EXPECT_EQ(lineCount("a\nb\n"), 2);
}

TEST(patchable, knowsTheTextTypesByExtension) {
  // Upper case counts as well, as in "a/b.HTM".
  for (const char* path : {"index.html", "a/b.HTM", "s.css", "x.js", "m.mjs", "d.json", "i.svg",
                           "n.txt", "r.md", "c.vtt"}) {
    EXPECT_TRUE(patchable(path)) << path;
  }
  // The dot must be in the file name itself: "dir.html/file" has no extension.
  for (const char* path : {"logo.png", "font.woff2", "README", "dir.html/file", "a.map", "x.pdf"}) {
    EXPECT_FALSE(patchable(path)) << path;
  }
}

TEST(Sha256, matchesTheKnownDigestInAnyPieces) {
  Sha256 hash;
  // Three bytes do not fill a 64-byte block, so the hash has to keep the first piece until the
  // next one arrives.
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
