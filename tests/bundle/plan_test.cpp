/*
 * Checks how local files are planned into a bundle: path normalisation on its own first, then
 * plans with their limits, entry page and collisions, and last the JSON form of an issue. Plans
 * are built from records made in memory. Errors and warnings are compared in order, mostly through
 * expectIssues, so both wording and sequence are fixed here. Reasons returned by normalizePath
 * reappear in plans as the messages of invalid_path errors.
 */
#include "bundle/plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace folivane::bundle {
namespace {

// Exactly at the limit for one path segment; with .css appended it has 204 characters and is
// refused.
const std::string kSegment200(200, 'a');
const std::string kSegment201(201, 'a');

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(normalizePath, servedPathsAndReasons) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const std::string eAcute = "\xC3\xA9";         // U+00E9: one unit, two bytes
  const struct {
    std::string in;
    std::string path;
    std::string reason;
  } cases[] = {
      {"a.css", "a.css", ""},
      {"./a.css", "a.css", ""},
      {"././a.css", "a.css", ""},
      {"a\\b.css", "a/b.css", ""},
      {"e\xCC\x81.css", "\xC3\xA9.css", ""},  // decomposed e + U+0301 composes
      {"con.html", "con.html", ""},
      {"nul.txt", "nul.txt", ""},
      {"Dir/Sub/File.CSS", "Dir/Sub/File.CSS", ""},
      {"bad\xFF.css", "bad\xFF.css", ""},  // an invalid byte counts as U+FFFD, which is allowed
      {kSegment200 + ".css", "", "path segment longer than 200 characters"},
      {"d/" + kSegment200, "d/" + kSegment200, ""},
      {"d/" + kSegment201, "", "path segment longer than 200 characters"},
      {repeat(emoji, 100), repeat(emoji, 100), ""},
      {repeat(emoji, 101), "", "path segment longer than 200 characters"},
      {repeat(eAcute, 200), repeat(eAcute, 200), ""},
      {repeat(eAcute, 201), "", "path segment longer than 200 characters"},
      {"", "", "empty path"},
      {".", "", "empty path"},
      {"./", "", "empty path"},
      {"./.", "", "empty path"},
      {"/a.css", "", "absolute paths are not allowed"},
      {"\\a.css", "", "absolute paths are not allowed"},
      {".//a.css", "", "absolute paths are not allowed"},
      {"a\x01.css", "", "control characters in path"},
      {"a\tb.css", "", "control characters in path"},
      {"a\x7F.css", "", "control characters in path"},
      {"a\x1F<.css", "", "control characters in path"},
      {"a<b.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"a>b.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"c:/a.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"a\"b.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"a|b.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"a?.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"*.css", "", "characters < > : \" | ? * are not allowed in paths"},
      {"a/../*", "", "characters < > : \" | ? * are not allowed in paths"},
      {"a//b.css", "", "empty path segment"},
      {"a/", "", "empty path segment"},
      {"a/../b.css", "", "path traversal segments are not allowed"},
      {"a/./b.css", "", "path traversal segments are not allowed"},
      {"..", "", "path traversal segments are not allowed"},
      {"../x.css", "", "path traversal segments are not allowed"},
      {"..\\x.css", "", "path traversal segments are not allowed"},
      {"notes.", "", "path segment may not end with a space or dot"},
      {"draft /x.css", "", "path segment may not end with a space or dot"},
      {"a/b ", "", "path segment may not end with a space or dot"},
      {"x.css/" + kSegment201 + "/", "", "path segment longer than 200 characters"},
      {"x /" + kSegment201, "", "path segment may not end with a space or dot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const normalized got = normalizePath(c.in);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// The default of 10 bytes stays far below kMany, so a test that gives no size meets no size limit
// there. The last two fields stay empty.
localFile file(std::string rel, std::int64_t size = 10) {
  return localFile{std::move(rel), size, {}, {}};
}

// A path of nullopt marks an issue about the bundle as a whole rather than one file.
struct expectedIssue {
  std::string code;
  std::optional<std::string> path;
  std::string message;
};

void expectIssues(const std::vector<issue>& got, const std::vector<expectedIssue>& want) {
  // Stops this helper when the lengths differ, so that got[i] below cannot run past its end. It
  // returns from here only; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Code, want[i].code);
    EXPECT_EQ(got[i].Path, want[i].path);
    EXPECT_EQ(got[i].Message, want[i].message);
  }
}

// Passed for all three limits, in the order file count, bytes per file, bytes per bundle, where a
// test is not about limits.
constexpr std::int64_t kMany = 1000000;

const char* const kDuplicate =
    "Two files map to the same path (paths are compared case-insensitively).";
const char* const kUnsupported = "File extension is not on the allowlist.";
const char* const kMissing = "The bundle needs index.html at its root (or exactly one .html file).";
const char* const kAmbiguous = "Several HTML files at the root but no index.html; add index.html.";

TEST(planBundle, aCountPastTheRecordsIsTheCountTold) {
  std::vector<localFile> files;
  for (const char* rel : {"a.css", "b.css"}) files.push_back(localFile{rel, 1, rel, {}});
  // The last argument is the file count to judge and report instead of the number of records: two
  // records would fit the limit of 2, but 137773 does not.
  const bundlePlan plan = planBundle(files, 2, 100, 1000, 137773);
  ASSERT_EQ(plan.Errors.size(), 1u);
  EXPECT_EQ(plan.Errors[0].Code, "too_many_files");
  EXPECT_EQ(plan.Errors[0].Message, "The bundle has 137773 files; the limit is 2.");
  // Without every record the entry page cannot be told, so no entry error is guessed.
  const bundlePlan whole = planBundle(files, 2, 100, 1000);
  ASSERT_EQ(whole.Errors.size(), 1u);
  EXPECT_EQ(whole.Errors[0].Code, "missing_entry");
}

// A root file named exactly index.html is the entry. Otherwise a single .html or .htm file at the
// root, in any letter case, is served under that name with a warning. With Index.html and
// index.html together, the first keeps the path and the second is refused as a duplicate, which
// leaves Index.html as the only page and gets it renamed.
TEST(planBundle, entryChoiceAndRenaming) {
  const struct {
    const char* name;
    std::vector<localFile> files;
    std::string entry;
    std::vector<expectedIssue> errors;
    std::vector<expectedIssue> warnings;
  } cases[] = {
      {"index with another page", {file("about.html"), file("index.html")}, "index.html", {}, {}},
      {"only About.HTML",
       {file("About.HTML")},
       "index.html",
       {},
       {{"entry_renamed", "About.HTML", "About.HTML is served as index.html."}}},
      {"only index.htm",
       {file("index.htm")},
       "index.html",
       {},
       {{"entry_renamed", "index.htm", "index.htm is served as index.html."}}},
      {"single report.html",
       {file("report.html")},
       "index.html",
       {},
       {{"entry_renamed", "report.html", "report.html is served as index.html."}}},
      {"INDEX.HTML is not exact",
       {file("INDEX.HTML"), file("about.html")},
       "",
       {{"ambiguous_entry", std::nullopt, kAmbiguous}},
       {}},
      {"page only in a folder",
       {file("docs/index.html")},
       "",
       {{"missing_entry", std::nullopt, kMissing}},
       {}},
      {"Index.html and index.html",
       {file("Index.html"), file("index.html")},
       "index.html",
       {{"duplicate_path", "index.html", kDuplicate}},
       {{"entry_renamed", "Index.html", "Index.html is served as index.html."}}},
      {"refused file cannot be the entry",
       {file("a:b.html"), file("x.css")},
       "",
       {{"invalid_path", "a:b.html", "characters < > : \" | ? * are not allowed in paths"},
        {"missing_entry", std::nullopt, kMissing}},
       {}},
      {"./index.html is the entry", {file("./index.html")}, "index.html", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bundlePlan plan = planBundle(c.files, kMany, kMany, kMany);
    EXPECT_EQ(plan.Entry, c.entry);
    expectIssues(plan.Errors, c.errors);
    expectIssues(plan.Warnings, c.warnings);
  }
}

// Paths maps each local name to the path it is served under. A rename changes only the value, so
// the file can still be found under its local name.
TEST(planBundle, renamedEntryIsMappedToIndex) {
  const bundlePlan plan =
      planBundle({file("About.HTML", 3), file("css/a.css", 4)}, kMany, kMany, kMany);
  EXPECT_EQ(plan.Paths, (std::map<std::string, std::string>{{"About.HTML", "index.html"},
                                                            {"css/a.css", "css/a.css"}}));
  EXPECT_EQ(plan.Bytes, 7);
}

// An empty bundle gives this one error and no missing_entry beside it.
TEST(planBundle, emptyBundle) {
  const bundlePlan plan = planBundle({}, 100, 100, 100);
  expectIssues(plan.Errors, {{"empty_bundle", std::nullopt, "The bundle contains no files."}});
  EXPECT_TRUE(plan.Warnings.empty());
  EXPECT_EQ(plan.Entry, "");
  EXPECT_EQ(plan.Bytes, 0);
}

TEST(planBundle, limitsAtTheirEdges) {
  const std::vector<localFile> two{file("index.html", 50), file("b.css", 50)};
  // Limits are inclusive: two files of 50 bytes meet a count of 2, a file limit of 50 and a bundle
  // limit of 100 without an error.
  EXPECT_TRUE(planBundle(two, 2, 50, 100).Errors.empty());

  const bundlePlan tooMany = planBundle(two, 1, 50, 100);
  expectIssues(tooMany.Errors,
               {{"too_many_files", std::nullopt, "The bundle has 2 files; the limit is 1."}});
  // Exceeding the count does not drop files from the plan.
  EXPECT_EQ(tooMany.Paths.size(), 2u);

  // One byte over the per-file limit, which callers also pass as the bundle limit.
  const bundlePlan tooLarge = planBundle({file("index.html", 51)}, 100, 50, 50);
  expectIssues(tooLarge.Errors,
               {{"file_too_large", "index.html", "File is 51 bytes; the per-file limit is 50."},
                {"bundle_too_large", std::nullopt, "Bundle is 51 bytes; the limit is 50."}});
  // An oversized file is still counted in full, mapped and chosen as entry, so it causes no
  // missing_entry error on top.
  EXPECT_EQ(tooLarge.Bytes, 51);
  EXPECT_EQ(tooLarge.Entry, "index.html");
  EXPECT_EQ(tooLarge.Paths.at("index.html"), "index.html");

  // Zero is a limit like any other and does not mean unlimited.
  expectIssues(planBundle({file("index.html", 1)}, 0, 0, 0).Errors,
               {{"too_many_files", std::nullopt, "The bundle has 1 files; the limit is 0."},
                {"file_too_large", "index.html", "File is 1 bytes; the per-file limit is 0."},
                {"bundle_too_large", std::nullopt, "Bundle is 1 bytes; the limit is 0."}});
  // Even an empty bundle exceeds a limit of -1, as 0 is greater; with no file there is no per-file
  // error.
  expectIssues(planBundle({}, -1, -1, -1).Errors,
               {{"empty_bundle", std::nullopt, "The bundle contains no files."},
                {"too_many_files", std::nullopt, "The bundle has 0 files; the limit is -1."},
                {"bundle_too_large", std::nullopt, "Bundle is 0 bytes; the limit is -1."}});
}

// The count error comes first and covers all 8 files, refused ones too. Errors about single files
// follow in input order, then the bundle size, then the entry. The 515 bytes are 5 + 500 + 5 + 5
// for A.css, big.png, one.html and two.htm. The dot in draft.old/notes belongs to a folder and so
// gives the file no extension.
TEST(planBundle, errorsInTheirOrder) {
  const std::vector<localFile> files{
      file("A.css", 5),     file("README", 5),   file("a.css", 5),   file("big.png", 500),
      file("bad/../x.css"), file("one.html", 5), file("two.htm", 5), file("draft.old/notes"),
  };
  const bundlePlan plan = planBundle(files, 3, 100, 200);
  expectIssues(plan.Errors,
               {{"too_many_files", std::nullopt, "The bundle has 8 files; the limit is 3."},
                {"unsupported_type", "README", kUnsupported},
                {"duplicate_path", "a.css", kDuplicate},
                {"file_too_large", "big.png", "File is 500 bytes; the per-file limit is 100."},
                {"invalid_path", "bad/../x.css", "path traversal segments are not allowed"},
                {"unsupported_type", "draft.old/notes", kUnsupported},
                {"bundle_too_large", std::nullopt, "Bundle is 515 bytes; the limit is 200."},
                {"ambiguous_entry", std::nullopt, kAmbiguous}});
  EXPECT_TRUE(plan.Warnings.empty());
  // Refused files add nothing; the oversized one stays planned.
  EXPECT_EQ(plan.Paths, (std::map<std::string, std::string>{{"A.css", "A.css"},
                                                            {"big.png", "big.png"},
                                                            {"one.html", "one.html"},
                                                            {"two.htm", "two.htm"}}));
}

// Paths collide when they are equal after composing and lower-casing. The first in the input keeps
// the path, and served paths keep their letter case.
TEST(planBundle, collisionsAfterNormalisationAndFullLowerCase) {
  // Decomposed "cafe" + U+0301 sorts before the composed form and keeps the path.
  const bundlePlan composed = planBundle(
      {file("cafe\xCC\x81.css"), file("caf\xC3\xA9.css"), file("index.html")}, kMany, kMany, kMany);
  expectIssues(composed.Errors, {{"duplicate_path", "caf\xC3\xA9.css", kDuplicate}});
  EXPECT_EQ(composed.Paths.at("cafe\xCC\x81.css"), "caf\xC3\xA9.css");

  // U+0130 lower-cases to "i" + U+0307 under the full mapping only.
  const bundlePlan dotted = planBundle(
      {file("i\xCC\x87.css"), file("\xC4\xB0.css"), file("index.html")}, kMany, kMany, kMany);
  expectIssues(dotted.Errors, {{"duplicate_path", "\xC4\xB0.css", kDuplicate}});

  // The issue names the normalised path a/B.css, not the local one with a backslash. An
  // invalid_path issue carries the local name instead, because a refused path has no normalised
  // form.
  const bundlePlan backslash =
      planBundle({file("a/b.css"), file("a\\B.css"), file("index.html")}, kMany, kMany, kMany);
  expectIssues(backslash.Errors, {{"duplicate_path", "a/B.css", kDuplicate}});

  // Invalid bytes are kept apart from each other and from U+FFFD.
  const bundlePlan invalid = planBundle(
      {file("x\xFE.css"), file("x\xFF.css"), file("x\xEF\xBF\xBD.css"), file("index.html")}, kMany,
      kMany, kMany);
  EXPECT_TRUE(invalid.Errors.empty());
  // Replacing each invalid byte with U+FFFD before comparing would turn the three x files into one
  // path; four entries show that each keeps its own.
  EXPECT_EQ(invalid.Paths.size(), 4u);
}

// The text is compared as a whole, so a change in field order, a left-out null path or an
// unescaped angle bracket fails. The raw strings hold the escapes as literal characters.
TEST(issueJson, recordInDeclaredOrderWithNullPath) {
  EXPECT_EQ(json::compact(issueJson(issue{"empty_bundle", std::nullopt, "None <here>."})),
            R"({"code":"empty_bundle","path":null,"message":"None \u003chere\u003e."})");
  EXPECT_EQ(json::compact(issueJson(issue{"z", "a/b.css", "m"})),
            R"({"code":"z","path":"a/b.css","message":"m"})");
}

}  // namespace
}  // namespace folivane::bundle
