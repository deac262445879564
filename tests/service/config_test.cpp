/*
 * Exercises loading and saving of the settings against real files in a folder made for each test.
 * Loading takes the environment first, then the saved file, then the built-in default URL; saving
 * must leave either a complete private file or the previous state. The fixture points
 * XDG_CONFIG_HOME at its folder before each test, and the code under test finds its file through
 * that variable. Environment and umask belong to the whole process, so these tests cannot share it
 * with others running at the same time.
 */
#include "service/config.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/build_config.hpp"

namespace folivane::service {
namespace {

namespace fs = std::filesystem;

// Every test gets its own configuration folder and a clean environment.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/folivane-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // Values from the developer's own shell would override the file and change the results.
    unsetenv("FOLIVANE_API_KEY");
    unsetenv("FOLIVANE_API_URL");
  }
  void TearDown() override {
    // With an error code passed in, the filesystem calls report failure through it and a failed
    // cleanup does not throw out of the fixture.
    std::error_code ec;
    // Entries can be removed only from a folder its owner may write and search, so those rights
    // are set first.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string dir() const { return root_ + "/folivane"; }
  std::string file() const { return dir() + "/config.json"; }
  // Replaces earlier content, so a loop can call it for each case. The temporary stream is closed
  // at the end of its statement, which puts the bytes in the file before loadConfig reads it.
  void writeFile(const std::string& content) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << content;
  }
  // The folder must exist, or the iterator throws. Links are listed by their own names.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename());
    return names;
  }
  std::string root_;
};

TEST_F(Settings, pathFollowsXdgConfigHomeOrHome) {
  EXPECT_EQ(configPath(), root_ + "/folivane/config.json");
  // An empty variable counts as unset, so the path falls back to .config below HOME.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(configPath(), "/home/someone/.config/folivane/config.json");
}

// SetUp does not create the folivane folder, so this also shows that a missing file is no error.
TEST_F(Settings, defaultsWithoutFileOrEnvironment) {
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->URL, kDefaultServiceURL);
  EXPECT_EQ(cfg->Key, "");
}

TEST_F(Settings, readsTheFileThenTheEnvironment) {
  const struct {
    const char* content;
    const char* envURL;
    const char* envKey;
    // Empty here means that the built-in default URL is expected.
    const char* url;
    const char* key;
  } cases[] = {
      {R"({"api_url":"https://a.example","api_key":"k1"})", nullptr, nullptr, "https://a.example",
       "k1"},
      {R"({"API_URL":"https://b.example","Api_Key":"k2","other":1})", nullptr, nullptr,
       "https://b.example", "k2"},
      {R"({"api_url":"","api_key":"k3"})", nullptr, nullptr, "", "k3"},
      {R"({"api_url":"https://a.example","api_key":"k1"})", "https://env.example", "envkey",
       "https://env.example", "envkey"},
      {R"({"api_url":"https://a.example","api_key":"k1"})", "", "", "https://a.example", "k1"},
      {"null", nullptr, nullptr, "", ""},
      {R"({"api_key":null})", nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(c.content);
    // Both variables are set or removed in each round, as a value from the previous case would
    // otherwise carry over.
    c.envURL ? setenv("FOLIVANE_API_URL", c.envURL, 1) : unsetenv("FOLIVANE_API_URL");
    c.envKey ? setenv("FOLIVANE_API_KEY", c.envKey, 1) : unsetenv("FOLIVANE_API_KEY");
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->URL, *c.url ? std::string(c.url) : std::string(kDefaultServiceURL));
    EXPECT_EQ(cfg->Key, c.key);
  }
}

// Broken JSON, a document that is not an object and a field of the wrong type all give the same
// error. An empty file is refused too, although the word null is accepted above.
TEST_F(Settings, refusesFilesThatAreNotTheRecord) {
  for (const char* bad :
       {"{", "[]", "\"text\"", R"({"api_key": 5})", R"({"api_url": []})", "", "\xff\xfe{\x00}"}) {
    SCOPED_TRACE(bad);
    writeFile(bad);
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().code(), "config_invalid");
    EXPECT_EQ(cfg.error().text(), "Saved Folivane config is invalid JSON");
    EXPECT_EQ(cfg.error().exit(), 1);
  }
}

TEST_F(Settings, aFolderInPlaceOfTheFileCannotBeRead) {
  // This makes a folder named config.json. Something exists at the path, so the defaults must not
  // be used as they are for a missing file.
  fs::create_directories(file());
  auto cfg = loadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().code(), "config_read");
  EXPECT_EQ(cfg.error().text(), "Cannot read saved Folivane config");
}

TEST_F(Settings, savesExactBytesWithPrivateModesWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so the exact modes below can only come from
  // saveConfig itself.
  const mode_t old = umask(0);
  const Status saved = saveConfig("https://x.example/", "k<&>\"");
  // Restored before the first assertion, because a failing ASSERT leaves the test at once.
  umask(old);
  ASSERT_TRUE(saved);
  std::ifstream in(file(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"api_url\": \"https://x.example/\",\n  \"api_key\": "
            "\"k\\u003c\\u0026\\u003e\\\"\"\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(entries(), std::set<std::string>{"config.json"});

  // Saving over an existing file replaces it, and an empty key survives the round trip.
  ASSERT_TRUE(saveConfig("https://y.example", ""));
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->URL, "https://y.example");
  EXPECT_EQ(cfg->Key, "");
  EXPECT_EQ(entries(), std::set<std::string>{"config.json"});
}

TEST_F(Settings, refusesToReplaceASymlinkAndLeavesNothingBehind) {
  fs::create_directories(dir());
  const std::string target = root_ + "/elsewhere.json";
  std::ofstream(target) << R"({"api_key":"linked"})";
  fs::create_symlink(target, file());
  auto read = loadConfig();  // read through the link
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Key, "linked");
  // A rename onto the path would replace the link and leave its target out of date, so the save is
  // refused, although loading follows the link.
  const Status saved = saveConfig("https://x.example", "new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "config_write");
  EXPECT_EQ(saved.error().text(), "Refusing to replace a symlinked config");
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"api_key":"linked"})");
  EXPECT_EQ(entries(), std::set<std::string>{"config.json"});
}

TEST_F(Settings, reportsAFolderThatCannotBeCreated) {
  std::ofstream(root_ + "/folivane") << "a file where the folder belongs";
  const Status saved = saveConfig("https://x.example", "k");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "config_write");
  EXPECT_EQ(saved.error().text(), "Cannot create config directory");
}

TEST_F(Settings, aFailedRenameLeavesThePreviousFileAndNoTemporary) {
  // A folder at the path makes the final rename fail after the temporary was written.
  fs::create_directories(file() + "/inside");
  const Status saved = saveConfig("https://x.example", "k");
  ASSERT_FALSE(saved);
  // This failure is not a CLI error like the ones above, so neither a code nor exact text is
  // checked.
  EXPECT_FALSE(saved.error().isCli());
  // A temporary left beside the config would show up as a second name.
  EXPECT_EQ(entries(), std::set<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_directory(file() + "/inside"));
}

}  // namespace
}  // namespace folivane::service
