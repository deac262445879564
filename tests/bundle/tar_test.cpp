/*
 * Builds tar archives in memory and feeds them to TarReader, checking which files it reports and
 * which error code it gives. Names and contents become headers with padded data, which a case
 * joins together and mostly closes with kEnd. The bytes then go to the reader in pieces of a
 * chosen size, and finish is called once all of them are in; the first feed that fails ends the
 * run with its own status. The callbacks gather one "path=data" string per file, so that a test
 * can compare plain lists.
 */
#include "bundle/tar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace folivane::bundle {
namespace {

// One ustar header block with its checksum.
std::string header(const std::string& name, std::size_t size, char type = '0',
                   const std::string& prefix = "") {
  // Zeros fill the fields that are not set and end a name shorter than its 100-byte field. A
  // longer name does not fit here and has to come from an extended header.
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  char field[13];
  // Eleven octal digits: a size of 700 is written as 00000001274.
  std::snprintf(field, sizeof field, "%011zo", size);
  b.replace(124, 11, field);
  b.replace(100, 7, "0000644");
  b[156] = type;
  b.replace(257, 6, std::string("ustar\0", 6));
  b.replace(263, 2, "00");
  b.replace(345, prefix.size(), prefix);
  // The checksum is taken with its own field read as eight spaces, so these go in after all other
  // fields are set and before the sum.
  b.replace(148, 8, "        ");
  unsigned sum = 0;
  // Where char is signed, a byte above 0x7F would lower the sum without the cast.
  for (const char ch : b) sum += static_cast<unsigned char>(ch);
  std::snprintf(field, sizeof field, "%06o", sum);
  // Six octal digits and a NUL; the eighth byte keeps its space.
  b.replace(148, 7, std::string(field, 6) + '\0');
  return b;
}

std::string entry(const std::string& name, const std::string& data, char type = '0',
                  const std::string& prefix = "") {
  std::string out = header(name, data.size(), type, prefix) + data;
  // Data fills whole blocks: 700 bytes get 324 zeros. The outer remainder gives 0 instead of 512
  // when the data is empty or already ends on a block.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string pax(const std::string& key, const std::string& value) {
  std::string record = " " + key + "=" + value + "\n";
  // The length at the front of a record counts its own digits too. For path and b.txt the rest is
  // 12 bytes, so n starts at 13, does not fit with its two digits, and settles at 14.
  std::size_t n = record.size() + 1;
  while (std::to_string(n).size() + record.size() != n) ++n;
  return entry("PaxHeaders/x", std::to_string(n) + record, 'x');
}

// Two blocks of zeros mark the end of an archive.
const std::string kEnd(1024, '\0');

struct seen {
  std::vector<std::string> files;  // "path=data"
};

// Returns the first failed status of feed, or else that of finish. step must be above zero or the
// loop would not advance; the last piece may be shorter.
Status read(const std::string& archive, seen& out, std::size_t step, std::int64_t maxEntries = -1) {
  std::string current;
  // The callbacks hold current and out by reference. A file's data may come in several pieces, and
  // an empty file still leaves "path=" because begin has already set it.
  TarReader reader({
                       .begin =
                           [&](const std::string& path, std::int64_t) {
                             current = path + "=";
                             return Status();
                           },
                       .data =
                           [&](std::string_view piece) {
                             current.append(piece);
                             return Status();
                           },
                       .end =
                           [&]() {
                             out.files.push_back(current);
                             return Status();
                           },
                   },
                   maxEntries);
  for (std::size_t i = 0; i < archive.size(); i += step) {
    if (auto fed = reader.feed(std::string_view(archive).substr(i, step)); !fed) return fed;
  }
  return reader.finish();
}

TEST(TarReader, FilesInAnyPiecesWithLongNamesAndFolders) {
  // Too long for the 100-byte name field, so it needs a pax record or an 'L' entry.
  const std::string longName(150, 'n');
  const std::string archive = entry("site/", "", '5') + entry("./index.html", "<p>hi</p>") +
                              entry("empty.txt", "") + entry("b.css", std::string(700, 'c')) +
                              pax("path", "pax/" + longName + ".js") + entry("ignored", "x=1") +
                              entry("././@LongLink", "gnu/" + longName + ".txt", 'L') +
                              entry("ignored", "long") + entry("p.json", "{}", '0', "deep/er") +
                              kEnd + std::string(9216, '\0');
  // One byte at a time splits every header, 511 moves each cut against the 512-byte blocks, and
  // 100000 exceeds the archive, which then arrives whole.
  for (const std::size_t step : {std::size_t{1}, std::size_t{511}, std::size_t{100000}}) {
    seen got;
    ASSERT_TRUE(read(archive, got, step)) << step;
    // The folder gives no file, "./" is dropped, both entries called "ignored" take the long name
    // given just before them, and the prefix is joined with a slash.
    EXPECT_EQ(got.files, (std::vector<std::string>{
                             "index.html=<p>hi</p>", "empty.txt=", "b.css=" + std::string(700, 'c'),
                             "pax/" + longName + ".js=x=1", "gnu/" + longName + ".txt=long",
                             "deep/er/p.json={}"}));
  }
}

TEST(TarReader, RefusesWhatABundleNeverHolds) {
  struct refused {
    std::string archive;
    std::string_view code;
  };
  // In the pax case the header's own name is harmless and only the record's path climbs out, so
  // the check must apply to the name in effect.
  const refused cases[] = {
      {entry("../x", "evil"), kUnsafeArchive},
      {entry("a/../../x", "evil"), kUnsafeArchive},
      {entry("/etc/x", "evil"), kUnsafeArchive},
      {pax("path", "../x") + entry("fine", "evil"), kUnsafeArchive},
      {entry("link", "", '2'), kUnsafeArchive},
      {entry("hard", "", '1'), kUnsafeArchive},
      {entry("fifo", "", '6'), kUnsafeArchive},
      {entry("dev", "", '3'), kUnsafeArchive},
      {entry("a.txt", "x").replace(0, 1, "b"), kInvalidArchive},  // checksum no longer matches
      {entry("PaxHeaders/x", "garbage", 'x') + entry("a", "b"), kInvalidArchive},
  };
  for (const auto& c : cases) {
    seen got;
    const auto status = read(c.archive + kEnd, got, 512);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), c.code);
    EXPECT_TRUE(got.files.empty());
  }
}

TEST(TarReader, StaysWithinItsBounds) {
  struct bounded {
    std::string archive;
    std::int64_t maxEntries;
    bool ok;
  };
  // Three entries in all: a.txt, the extended header and x. A limit of 3 passes and 2 does not.
  const std::string two = entry("a.txt", "a") + pax("path", "b.txt") + entry("x", "b");
  // The bound is inclusive: a name of exactly this length is read, one character more is refused.
  const std::string longest(kMaxTarName, 'n');
  const bounded cases[] = {
      {two, 3, true},  // the extended header counts as an entry
      {two, 2, false},
      {two + entry("c.txt", "c"), 3, false},
      {pax("path", longest) + entry("x", ""), -1, true},
      {pax("path", longest + "n") + entry("x", ""), -1, false},
      {entry("PaxHeaders/x", std::string(kMaxTarExtended + 1, ' '), 'x'), -1, false},
      {entry("././@LongLink", std::string(kMaxTarExtended + 1, 'n'), 'L'), -1, false},
  };
  for (const auto& c : cases) {
    seen got;
    const auto status = read(c.archive + kEnd, got, 512, c.maxEntries);
    EXPECT_EQ(bool(status), c.ok) << c.archive.size() << " " << c.maxEntries;
    if (!status) {
      EXPECT_EQ(status.error().code(), kArchiveTooLarge);
    }
  }
}

TEST(TarReader, AnArchiveCutShortIsAnError) {
  // 2560 bytes: a header, 1000 bytes padded to 1024, and the end blocks. The cuts leave nothing,
  // part of a header, part of the data, and the complete file without its end blocks, so a missing
  // end alone is an error.
  const std::string whole = entry("a.txt", std::string(1000, 'a')) + kEnd;
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{100}, std::size_t{700}, std::size_t{1536}}) {
    seen got;
    const auto status = read(whole.substr(0, cut), got, 64);
    ASSERT_FALSE(status) << cut;
    EXPECT_EQ(status.error().code(), kInvalidArchive);
  }
}

}  // namespace
}  // namespace folivane::bundle
