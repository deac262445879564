/*
 * Covers the steps before an upload: reading the service's limits, requiring a key, checking a
 * folder against limits and adding up its size. limitsFrom turns loosely typed JSON into integers,
 * and check plans the folder under whichever limit source its caller names. The clients point at a
 * local address, and the check tests use one without a key.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "ops/check.hpp"
#include "ops/limits.hpp"
#include "ops/publish.hpp"
#include "tests/support/temp_folder.hpp"

namespace folivane::ops {
namespace {

namespace fs = std::filesystem;

// The one conversion of the service's limits: whatever kind and size of number comes back.
TEST(limitsFrom, dropsFractionsAndReadsOtherKindsAsZero) {
  // Fractions are cut toward zero, so -3.7 gives -3 and not -4. Doubles beyond the 64-bit range
  // stop at its ends, where a plain cast would be undefined behaviour.
  struct Case {
    json::Value files;
    std::int64_t want;
  };
  const Case cases[] = {
      {json::Value(100), 100},
      {json::Value(99.9), 99},
      {json::Value(-3.7), -3},
      {json::Value("100"), 0},
      {json::Value(nullptr), 0},
      {json::Value(true), 0},
      {json::Value(1e300), std::numeric_limits<std::int64_t>::max()},
      {json::Value(-1e300), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.files));
    // One value feeds both members, so files and bytes are shown to follow the same conversion.
    const bundle::planLimits got =
        limitsFrom(json::Value(json::Object{{"files", c.files}, {"document_bytes", c.files}}));
    EXPECT_EQ(got.files, c.want);
    EXPECT_EQ(got.bytes, c.want);
  }
  const bundle::planLimits missing = limitsFrom(json::Value(json::Object{}));
  EXPECT_EQ(missing.files, 0);
  EXPECT_EQ(missing.bytes, 0);
}

TEST(requireKey, refusesAClientWithoutAKeyAsTheCommandsDo) {
  // An empty key does not stop the client from being made; the refusal comes from requireKey.
  auto without = service::newClient("http://127.0.0.1:9", "");
  ASSERT_TRUE(without);
  const Status refused = requireKey(*without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "authentication");
  EXPECT_EQ(refused.error().text(),
            "No API key. Set FOLIVANE_API_KEY or run folivane init --key-stdin");
  EXPECT_EQ(refused.error().exit(), 3);
  auto with = service::newClient("http://127.0.0.1:9", "k");
  ASSERT_TRUE(with);
  EXPECT_TRUE(requireKey(*with));
}

// Writes files below the temporary folder root_, creating parent folders as needed.
class Bundle : public testing::TempFolderTest {
 protected:
  void file(const std::string& rel, const std::string& content) {
    fs::create_directories((fs::path(root_) / rel).parent_path());
    std::ofstream(fs::path(root_) / rel, std::ios::binary) << content;
  }
};

// One pipeline, two limit sources: the tool server's fixed 25 files, the command line's
// fallback of 100 when there is no key (and then no request is made).
TEST_F(Bundle, checkTakesItsLimitsFromTheCallersSource) {
  file("index.html", "<!doctype html><title>T</title><img src=\"http://example.com/x.png\">");
  // With the page this makes 26 files, one over the offline limit of 25 and well under the
  // fallback of 100.
  for (int i = 0; i < 25; ++i) file("css/s" + std::to_string(i) + ".css", "p{}");
  auto keyless = service::newClient("http://127.0.0.1:9", "");
  ASSERT_TRUE(keyless);

  auto offline = check(*keyless, root_, kOfflineCheck);
  ASSERT_TRUE(offline) << offline.error().text();
  // A broken limit is a finding inside a successful result: offline holds a value, and ok() gives
  // the verdict.
  EXPECT_FALSE(offline->ok());
  EXPECT_EQ(offline->files.size(), 26U);
  ASSERT_FALSE(offline->plan.Errors.empty());
  EXPECT_EQ(offline->plan.Errors.front().Code, "too_many_files");
  EXPECT_EQ(offline->warnings.size(), offline->plan.Warnings.size());  // the page is not read

  auto account = check(*keyless, root_, kAccountCheck);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_TRUE(account->ok());
  EXPECT_EQ(account->plan.Entry, "index.html");
  // The entry page's findings follow the plan's warnings.
  EXPECT_GT(account->warnings.size(), account->plan.Warnings.size());
}

// The negative size is skipped, not subtracted: 10 + 5 = 15, where a plain sum would give 11.
TEST(uploadTotal, sumsTheCollectedSizesAndIgnoresNegativeOnes) {
  std::vector<bundle::localFile> files(3);
  files[0].Size = 10;
  files[1].Size = -4;
  files[2].Size = 5;
  EXPECT_EQ(uploadTotal(files), 15u);
  EXPECT_EQ(uploadTotal({}), 0u);
}

}  // namespace
}  // namespace folivane::ops
