/*
 * Checks path splitting, folder creation, temporary files and descriptor reads and writes on the
 * real file system. The fixture's tests work below root_ and judge results by listing the folder,
 * reading files back and looking at mode bits, not by the returned Status alone. A TempFile goes
 * through create and write, then ends in replace, in link or in its destructor, and the tests look
 * at what each ending leaves in the folder. The tests at the end use plain descriptors, with -1
 * standing in for one that fails.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.hpp"

namespace folivane {
namespace {

namespace fs = std::filesystem;

// The result is the text before the last slash, with "." when there is no slash and "/" when the
// only one comes first. A trailing slash counts as that last slash, so "a/b/" gives "a/b" and not
// "a".
TEST(parentOf, isTheFolderOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"out.tar", "."},   {"/out.tar", "/"}, {"a/out.tar", "a"},
      {"/a/b/c", "/a/b"}, {"a/b/", "a/b"},   {"./x", "."},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(parentOf(path), parent);
  }
}

// Every test works in its own folder, removed afterwards.
class FileLayer : public testing::TempFolderTest {
 protected:
  std::set<std::string> entries(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file is there.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // lstat describes a link itself rather than its target. The mask drops the file type and keeps
  // the permission, setuid, setgid and sticky bits.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(FileLayer, makeFoldersCreatesMissingParentsWithTheAskedMode) {
  // The umask belongs to the whole process, so it is put back before the modes are checked. Under
  // 027 a plain mkdir with 0711 would give 0710, which tells the two ways apart: exactly must
  // still yield 0711, while lessUmask turns 0755 into 0750.
  const mode_t saved = ::umask(027);
  const std::string exact = root_ + "/a/b/c";
  EXPECT_TRUE(makeFolders(exact, 0711, folderMode::exactly));
  const std::string masked = root_ + "/m/n";
  EXPECT_TRUE(makeFolders(masked, 0755, folderMode::lessUmask));
  ::umask(saved);
  for (const auto& dir : {root_ + "/a", root_ + "/a/b", exact})
    EXPECT_EQ(modeOf(dir), 0711u) << dir;
  for (const auto& dir : {root_ + "/m", masked}) EXPECT_EQ(modeOf(dir), 0750u) << dir;
  // Folders that exist are left as they are.
  EXPECT_TRUE(makeFolders(exact, 0700, folderMode::exactly));
  EXPECT_EQ(modeOf(exact), 0711u);
}

TEST_F(FileLayer, makeFoldersRefusesAFileInTheWay) {
  std::ofstream(root_ + "/file") << "x";
  // The second path has to pass through the file. The text searched for is a prefix of both paths,
  // so it matches whichever of them the message names.
  for (const std::string& dir : {root_ + "/file", root_ + "/file/below"}) {
    SCOPED_TRACE(dir);
    const Status made = makeFolders(dir, 0755, folderMode::lessUmask);
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.error().isCli());
    EXPECT_NE(made.error().text().find("create folder " + root_ + "/file"), std::string::npos)
        << made.error().text();
  }
}

TEST_F(FileLayer, anUncommittedTemporaryFileLeavesNothingBehind) {
  // Declared outside the block so that the name can still be checked once the destructor of temp
  // has run.
  std::string path;
  {
    TempFile temp;
    ASSERT_TRUE(temp.create(root_, ".part-"));
    path = temp.path();
    EXPECT_EQ(path.rfind(root_ + "/.part-", 0), 0u) << path;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(temp.write("half"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(entries(root_).empty());
}

TEST_F(FileLayer, replaceSwapsTheWholeFileAndLeavesNoTemporary) {
  const std::string target = root_ + "/settings.json";
  std::ofstream(target) << "old";
  // Only create runs under this umask, and the old one returns before an ASSERT can leave the
  // test.
  const mode_t saved = ::umask(077);
  TempFile temp;
  const Status made = temp.create(root_, ".settings-");
  ::umask(saved);
  ASSERT_TRUE(made);
  ASSERT_TRUE(temp.write("new "));
  ASSERT_TRUE(temp.write("text"));
  ASSERT_TRUE(temp.replace(target));
  EXPECT_EQ(read(target), "new text");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entries(root_), std::set<std::string>{"settings.json"});
}

TEST_F(FileLayer, linkNeverReplacesAnExistingFile) {
  const std::string fresh = root_ + "/fresh.tar";
  const std::string taken = root_ + "/taken.tar";
  std::ofstream(taken) << "keep";
  const Error refused = problem("exists", "in the way", 1);
  {
    // The block ends the refused TempFile before the folder is listed, so its ".dl-" name must be
    // gone by then, just like that of the linked one below.
    TempFile temp;
    ASSERT_TRUE(temp.create(root_, ".dl-"));
    ASSERT_TRUE(temp.write("archive"));
    const Status linked = temp.link(taken, refused);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code(), "exists");
  }
  EXPECT_EQ(read(taken), "keep");
  {
    TempFile temp;
    ASSERT_TRUE(temp.create(root_, ".dl-"));
    ASSERT_TRUE(temp.write("archive"));
    ASSERT_TRUE(temp.link(fresh, refused));
  }
  EXPECT_EQ(read(fresh), "archive");
  EXPECT_EQ(entries(root_), (std::set<std::string>{"fresh.tar", "taken.tar"}));
}

TEST_F(FileLayer, aTemporaryFileCannotBeMadeInAMissingFolder) {
  TempFile temp;
  const Status made = temp.create(root_ + "/missing", ".x-");
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().isCli());
  EXPECT_EQ(made.error().text().rfind("open " + root_ + "/missing/.x-", 0), 0u)
      << made.error().text();
  EXPECT_FALSE(temp.created());
}

TEST(writeAll, namesTheFailedWrite) {
  const Status wrote = writeAll(-1, "data", "write somewhere");
  ASSERT_FALSE(wrote);
  EXPECT_FALSE(wrote.error().isCli());
  EXPECT_EQ(wrote.error().text().rfind("write somewhere: ", 0), 0u) << wrote.error().text();
  // With nothing to write, even a bad descriptor is no failure.
  EXPECT_TRUE(writeAll(-1, "", "write nothing"));
}

// Standard input is read through a bound of the caller's maximum plus one byte.
TEST(readBounded, stopsOneBytePastTheLimit) {
  // With a bound of 4097, sizes 0 and 4096 come back whole, 4097 just fits and 70000 is cut to
  // 4097. A caller whose maximum is 4096 can thus tell "exactly full" from "too long".
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{4096}, std::size_t{4097}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data(size, 'k');
    // Write from a child so that large inputs do not block on a full pipe.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // If the child kept this read end, its write could block forever after the parent stops
      // reading, because the pipe would still have a reader.
      close(fds[0]);
      std::size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = write(fds[1], data.data() + off, data.size() - off);
        if (n <= 0) _exit(0);
        off += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    // Without this the parent would hold a write end itself, and a read of a short input would
    // never reach the end.
    close(fds[1]);
    const auto got = readBounded(fds[0], 4097, "standard input");
    // Must come before waitpid: a child still blocked on a full pipe is released only when the
    // last read end closes.
    close(fds[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), std::min<std::size_t>(size, 4097));
  }
}

TEST(readBounded, reportsAReadFailure) {
  const auto got = readBounded(-1, 10, "standard input");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().isCli());
}

}  // namespace
}  // namespace folivane
