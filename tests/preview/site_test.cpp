/*
 * Exercises the folder preview against real files in a temporary directory, from decoding a
 * request path to opening the file behind it. A preparation callback collects the folder and plans
 * it; Site starts from one such result and gets the callback for later refreshes. A lookup yields
 * either a planned file or a miss, often with a hint that explains it. Files must therefore be
 * written before the site is built, or be followed by a refresh, to be found. Changes made between
 * lookup and open are covered too, since the folder can move on in between.
 */
#include "preview/site.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bundle/files.hpp"
#include "bundle/html.hpp"
#include "bundle/plan.hpp"

namespace folivane::preview {
namespace {

namespace fs = std::filesystem;

// Encoded slashes, backslashes and control bytes are refused because decoding them would add
// separators or unprintable bytes that the raw path did not show. Decoding is a single pass: in
// a%%32%66 the first % is followed by %3, which is not a hex pair, so the path is refused instead
// of becoming a%2f and later a slash.
TEST(decodePath, refusesEveryEscapeThatCouldChangeThePathsShape) {
  const struct {
    const char* raw;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"index.html", "index.html"},
      {"a%20b.png", "a b.png"},
      {"%C3%A9t%C3%A9.png", "\xC3\xA9t\xC3\xA9.png"},
      {"%2e%2e/secret", "../secret"},  // decoded, and then found nowhere in the plan
      {"..%2fsecret", nullptr},
      {"..%2Fsecret", nullptr},
      {"a%5cb", nullptr},
      {"a\\b", nullptr},
      {"a%00b", nullptr},
      {"a%0ab", nullptr},
      {"a%7Fb", nullptr},
      {"a%", nullptr},
      {"a%2", nullptr},
      {"a%zz", nullptr},
      {"a%%32%66", nullptr},
      {"a\tb", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto got = decodePath(c.raw);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.decoded);
    }
  }
}

// Exceeding a size or count limit still leaves a folder that can be shown, so those codes give
// false. The others concern names, types or the entry page, and they stop the preview.
TEST(refuses, onlyTheLimitsErrorsLetThePreviewRun) {
  const struct {
    const char* code;
    bool refused;
  } cases[] = {
      {"too_many_files", false}, {"file_too_large", false}, {"bundle_too_large", false},
      {"invalid_path", true},    {"duplicate_path", true},  {"unsupported_type", true},
      {"empty_bundle", true},    {"missing_entry", true},   {"ambiguous_entry", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(refuses(bundle::issue{c.code, std::nullopt, "m"}), c.refused);
  }
}

// Gives each test its own folder, so that files left by one cannot change the plan of another.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/folivane-preview-XXXXXX";
    // mkdtemp replaces the X characters inside the string itself, so the pattern must be writable
    // and is copied to root_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // Creates missing parent folders and replaces the content of an existing file. The stream is a
  // temporary, so the bytes are flushed and the file closed before the next statement of the test
  // runs.
  void write(const std::string& rel, const std::string& content = "x") {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // The preparation `check` makes, with its offline limits.
  Prepare prepare() {
    // The folder name is captured by value because the callback is handed on after this call has
    // returned. Each call collects the folder anew, which is how a refresh can see later changes.
    // Only a failed collection is returned as an error; problems found while planning stay inside
    // the plan.
    return [root = root_]() -> Result<bundle::preparedBundle> {
      auto files = bundle::collectFiles(root);
      if (!files) return files.error();
      bundle::preparedBundle p;
      p.files = std::move(*files);
      // Planned from p.files, not from files, whose list was moved away on the line before.
      p.plan = bundle::planBundle(p.files, 100, 10485760, 10485760);
      p.warnings = p.plan.Warnings;
      return p;
    };
  }

  // Runs one preparation for the starting state and passes a second callback for later ones. The
  // helper returns a value, so a fatal assertion, which needs a void function, cannot be used; it
  // aborts instead.
  Site site() {
    auto first = prepare()();
    if (!first) std::abort();
    return Site(std::move(*first), root_, "/t/", prepare());
  }

  std::string root_;
};

TEST_F(SiteTest, servesOnlyPlannedFilesAtTheirServedPaths) {
  write("index.html", "<title>t</title>");
  write("css/site.css");
  write("Photo.PNG");
  Site s = site();
  // The rest is what follows the /t/ prefix, and an empty rest means the entry page. Paths are
  // matched as written: dot segments and doubled slashes are not folded, so css/../index.html
  // misses although index.html is planned.
  const struct {
    const char* rest;
    const char* served;  // nullptr: a miss
    const char* type;
  } cases[] = {
      {"", "index.html", "text/html; charset=utf-8"},
      {"index.html", "index.html", "text/html; charset=utf-8"},
      {"css/site.css", "css/site.css", "text/css; charset=utf-8"},
      {"Photo.PNG", "Photo.PNG", "image/png"},
      {"photo.png", nullptr, ""},
      {"css", nullptr, ""},
      {"css/", nullptr, ""},
      {"../index.html", nullptr, ""},
      {"./index.html", nullptr, ""},
      {"css/../index.html", nullptr, ""},
      {"css//site.css", nullptr, ""},
      {"/index.html", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const lookup l = s.find(c.rest);
    if (c.served == nullptr) {
      EXPECT_EQ(l.file, nullptr);
    } else {
      ASSERT_NE(l.file, nullptr);
      EXPECT_EQ(l.served, c.served);
      EXPECT_EQ(l.contentType, c.type);
    }
  }
}

TEST_F(SiteTest, aMissExplainsWhatTheFolderHolds) {
  write("index.html");
  write("Photo.png");
  write("caf\xC3\xA9.png");  // composed é
  write("sub/Deep.css");
  write("notes.zip");  // refused type: the plan errs, but the lookup still explains
  write(".env");
  write(".git/config");
  write("node_modules/lib/x.js");
  // The link target is relative and exists in the same folder, so the hint has to come from the
  // entry being a link and not from a dangling target.
  ASSERT_EQ(::symlink("Photo.png", (root_ + "/alias.png").c_str()), 0);
  Site s = site();
  const struct {
    const char* rest;
    const char* hint;  // a part of the hint; nullptr: no hint
  } cases[] = {
      {"photo.png", "Photo.png is served; the name differs only in letter case."},
      {"PHOTO.PNG", "differs only in letter case"},
      {"CAFE\xCC\x81.png", "differs in letter case and Unicode normalisation"},
      {"sub/deep.css", "sub/Deep.css is served"},
      {"sub", "sub is a folder"},
      {"sub/", "sub is a folder"},
      {"notes.zip", "does not serve its type"},
      {".env", "hidden entries"},
      {".git/config", "lies in the hidden folder .git"},
      {"node_modules/lib/x.js", "lies in node_modules"},
      {"node_modules", "never published"},
      {"alias.png", "symbolic link"},
      {"../etc/passwd", "path traversal segments are not allowed"},
      {"a//b.png", "empty path segment"},
      {"nothing.png", nullptr},
  };
  // The decomposed form of a served name is that file, as at the service.
  const lookup decomposed = s.find("cafe\xCC\x81.png");
  ASSERT_NE(decomposed.file, nullptr);
  EXPECT_EQ(decomposed.served, "caf\xC3\xA9.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const lookup l = s.find(c.rest);
    // A near match yields a hint but no file; otherwise a wrong reference would appear to work in
    // the preview.
    EXPECT_EQ(l.file, nullptr);
    if (c.hint == nullptr) {
      // The message reads the hint only when the expectation fails, which is exactly when there is
      // one.
      EXPECT_FALSE(l.hint.has_value()) << *l.hint;
    } else {
      ASSERT_TRUE(l.hint.has_value());
      EXPECT_NE(l.hint->find(c.hint), std::string::npos) << *l.hint;
    }
  }
}

TEST_F(SiteTest, aNameThatDiffersInPercentEncodingOrSpacesIsNamed) {
  write("index.html");
  write("img/photo%20one.png");  // the escape is part of the file's name
  write("img/two words.png");
  Site s = site();
  // The rest has been decoded once already, so img/two%20words.png here was requested as
  // img/two%2520words.png. A plus sign and the no-break space C2 A0 count as spaces in the
  // comparison, and differences can combine: Photo One.png matches photo%20one.png after undoing
  // the escape and ignoring case.
  const struct {
    const char* rest;  // as decoded from the request
    const char* hint;  // nullptr: no hint
  } cases[] = {
      {"img/photo one.png",
       "img/photo%20one.png is served; the name differs only in percent-encoding. Its name holds "
       "a percent escape as text: a reference must write each % as %25 "
       "(img/photo%2520one.png), or the file can be renamed to img/photo one.png."},
      {"img/Photo One.png",
       "img/photo%20one.png is served; the name differs only in percent-encoding and letter "
       "case. Its name holds"},
      {"img/twowords.png", "img/two words.png is served; the name differs only in spaces."},
      {"img/two+words.png", "img/two words.png is served; the name differs only in spaces."},
      {"img/two\xC2\xA0words.png", "img/two words.png is served; the name differs only in spaces."},
      {"img/two%20words.png",
       "img/two words.png is served; the name differs only in percent-encoding. The reference "
       "is percent-encoded twice."},
      {"img/TwoWords.png",
       "img/two words.png is served; the name differs only in spaces and letter case."},
      {"img/photo two.png", nullptr},
      {"img/%zz.png", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const lookup l = s.find(c.rest);
    EXPECT_EQ(l.file, nullptr);
    if (c.hint == nullptr) {
      EXPECT_FALSE(l.hint.has_value()) << *l.hint;
    } else {
      ASSERT_TRUE(l.hint.has_value());
      // Compares just the start of the hint, so a row may stop early. A hint shorter than expected
      // gives a mismatch, since substr clamps the length.
      EXPECT_EQ(l.hint->substr(0, std::string(c.hint).size()), c.hint);
    }
  }
}

TEST_F(SiteTest, requestsOutsideThePrefixAreRootRelative) {
  write("index.html");
  write("style.css");
  Site s = site();
  // Browsers ask for this icon on their own, so its absence says nothing about the page's
  // references and gets no hint.
  EXPECT_EQ(s.outsideHint("/favicon.ico"), std::nullopt);
  const auto known = s.outsideHint("/style.css");
  ASSERT_TRUE(known);
  EXPECT_NE(known->find("style.css is served at /t/style.css"), std::string::npos) << *known;
  const auto unknown = s.outsideHint("/other.css");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->find("Root-relative path"), std::string::npos) << *unknown;
}

TEST_F(SiteTest, theRenamedEntryIsExplainedUnderItsOwnName) {
  write("report.html");
  Site s = site();
  // The single HTML file became the entry, so the empty path finds it while its own name misses.
  EXPECT_NE(s.find("").file, nullptr);
  const lookup l = s.find("report.html");
  EXPECT_EQ(l.file, nullptr);
  ASSERT_TRUE(l.hint);
  EXPECT_EQ(*l.hint, "report.html is served as index.html.");
}

TEST_F(SiteTest, aRefreshAdoptsAddedChangedAndRemovedFiles) {
  write("index.html", "one");
  write("old.png");
  Site s = site();
  // The result lists newly found issues, so a refresh without changes succeeds with an empty list.
  auto unchanged = s.refresh();
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->empty());

  write("new.png");
  fs::remove(fs::path(root_) / "old.png");
  auto added = s.refresh();
  ASSERT_TRUE(added);
  EXPECT_NE(s.find("new.png").file, nullptr);
  EXPECT_EQ(s.find("old.png").file, nullptr);

  // A bad name added later is reported once, as a new finding, and its file is not served.
  write("bad:name.png");
  auto bad = s.refresh();
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_EQ((*bad)[0].Code, "invalid_path");
  EXPECT_NE(s.find("").file, nullptr);
  // Another file changes the folder again, so the empty list below cannot come merely from there
  // being nothing new to collect.
  write("later.png");
  auto again = s.refresh();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());  // the same bad name is not reported twice
}

TEST_F(SiteTest, aFileChangedAfterCollectionIsServedAsItNowIs) {
  write("index.html", "one");
  Site s = site();
  lookup l = s.find("index.html");
  ASSERT_NE(l.file, nullptr);
  // The size goes from 3 to 11 bytes, so a size kept from the first collection would be noticed.
  write("index.html", "two, longer");
  std::vector<bundle::issue> news;
  // The lookup is passed as a variable because open updates it: here l.file ends up describing the
  // new content.
  auto fd = s.open(l, news);
  ASSERT_TRUE(fd) << fd.error().text();
  ASSERT_NE(l.file, nullptr);
  EXPECT_EQ(l.file->Size, 11);
  // Zero-filled and larger than the 11 bytes read, so the buffer is a terminated string below.
  char buffer[32] = {};
  EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 11);
  EXPECT_EQ(std::string(buffer), "two, longer");
}

TEST_F(SiteTest, aFileRemovedAfterCollectionIsAMiss) {
  write("index.html");
  write("gone.png");
  Site s = site();
  lookup l = s.find("gone.png");
  ASSERT_NE(l.file, nullptr);
  fs::remove(fs::path(root_) / "gone.png");
  std::vector<bundle::issue> news;
  // Opening fails and also clears l.file, so the caller is left with an ordinary miss instead of
  // an entry for a file that is gone.
  EXPECT_FALSE(s.open(l, news));
  EXPECT_EQ(l.file, nullptr);
}

}  // namespace
}  // namespace folivane::preview
