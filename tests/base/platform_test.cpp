// The portability unit, in whichever form this build uses (the posix preset runs the same tests
// on the POSIX forms).
#include "base/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../support/temp_folder.hpp"
#include "base/library.hpp"

namespace folivane {
namespace {

using PlatformTest = testing::TempFolderTest;

bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(PlatformTest, listsEveryEntryOfAFolderWithItsType) {
  std::filesystem::create_directory(root_ + "/sub");
  std::set<std::string> files;
  for (int i = 0; i < 3000; ++i) {  // more than one read's worth of entries
    const std::string name = "file-" + std::to_string(i) + std::string(40, 'x');
    files.insert(name);
    std::ofstream(root_ + "/" + name) << "x";
  }
  ::symlink("sub", (root_ + "/link").c_str());
  const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FolderReader reader;
  for (int pass = 0; pass < 2; ++pass) {  // the reader is used again for the next folder
    std::set<std::string> seen;
    unsigned char subType = 0;
    unsigned char linkType = 0;
    ASSERT_TRUE(reader.read(dir, [&](const folderEntry& e) {
      const std::string name = e.name;
      if (name == "sub") subType = e.type;
      if (name == "link") linkType = e.type;
      if (name.starts_with("file-")) {
        EXPECT_TRUE(e.type == DT_REG || e.type == DT_UNKNOWN);
      }
      EXPECT_TRUE(seen.insert(name).second) << name;
      return true;
    }));
    EXPECT_EQ(seen.size(), files.size() + 4);  // ".", "..", sub, link
    EXPECT_TRUE(seen.contains(".") && seen.contains(".."));
    EXPECT_TRUE(subType == DT_DIR || subType == DT_UNKNOWN);
    EXPECT_TRUE(linkType == DT_LNK || linkType == DT_UNKNOWN);
    ::lseek(dir, 0, SEEK_SET);
  }
  // A callback that stops the listing makes it fail; the descriptor stays the caller's.
  int calls = 0;
  ::lseek(dir, 0, SEEK_SET);
  EXPECT_FALSE(reader.read(dir, [&](const folderEntry&) { return ++calls < 5; }));
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(::fcntl(dir, F_GETFD) >= 0, true);
  ::close(dir);
}

TEST_F(PlatformTest, modificationTimeIsTheFilesOwn) {
  const std::string path = root_ + "/f";
  std::ofstream(path) << "x";
  const timespec when[2] = {{1000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(modificationTime(st).tv_sec, 1700000000);
  EXPECT_EQ(modificationTime(st).tv_nsec, 123456789);
}

TEST(platform, descriptorsAreMadeCloseOnExec) {
  int pipeEnds[2];
  ASSERT_EQ(pipeCloseOnExec(pipeEnds), 0);
  EXPECT_TRUE(closesOnExec(pipeEnds[0]) && closesOnExec(pipeEnds[1]));
  int pair[2];
  ASSERT_EQ(socketPairCloseOnExec(pair), 0);
  EXPECT_TRUE(closesOnExec(pair[0]) && closesOnExec(pair[1]));
  const int sock = socketCloseOnExec(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(closesOnExec(sock));

  // A write to a pair whose peer is gone fails with EPIPE (main ignores SIGPIPE; so does this
  // test, for the forms that rely on it).
  struct sigaction ignore {};
  struct sigaction was {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &was);
  ::close(pair[1]);
  errno = 0;
  EXPECT_EQ(sendNoSignal(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &was, nullptr);
  for (const int fd : {pipeEnds[0], pipeEnds[1], pair[0], sock}) ::close(fd);
}

TEST(platform, randomBytesFillTheWholeBuffer) {
  std::string a(1000, '\0');  // more than getentropy gives in one call
  std::string b(1000, '\0');
  ASSERT_TRUE(systemRandom(a.data(), a.size()));
  ASSERT_TRUE(systemRandom(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(900), std::string(100, '\0'));
}

TEST(platform, aChildClosesEveryDescriptorAboveTheLowest) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int high = ::fcntl(pipeEnds[1], F_DUPFD, 200);
  ASSERT_GE(high, 200);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    closeDescriptorsFrom(5);
    // Nothing from 5 up is open any more; the standard streams are.
    ::_exit(::fcntl(high, F_GETFD) < 0 && ::fcntl(1, F_GETFD) >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const int fd : {pipeEnds[0], pipeEnds[1], high}) ::close(fd);
}

TEST_F(PlatformTest, theHandlersRemovalTakesAWholeTree) {
  const std::string tree = root_ + "/profile";
  std::filesystem::create_directories(tree + "/a/b/c");
  std::ofstream(tree + "/a/b/c/deep") << "x";
  std::ofstream(tree + "/top") << "x";
  ::symlink("/nonexistent", (tree + "/a/dangling").c_str());
  std::ofstream(root_ + "/beside") << "x";
  removeTreeFromHandler(tree.c_str());
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/beside"));
}

TEST(loader, tellsALibraryThatCannotBeUsedInOneForm) {
  const runtimeLibrary absent{{"libfolivane-absent.so.7", "", ""}, "folivane-absent", false};
  LoadedLibrary lib(absent);
  const Status opened = lib.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text().rfind(std::string("cannot use libfolivane-absent.so.7 (") +
                                            std::string(kPackageManager) + " folivane-absent): ",
                                        0),
            0u)
      << opened.error().text();
  // Opened, but without the entry point.
  const runtimeLibrary math{{"libfolivane-absent.so.7", "libm.so.6", ""}, "libc6", false};
  LoadedLibrary m(math);
  ASSERT_TRUE(m.open());
  EXPECT_EQ(m.openedName(), "libm.so.6");
  double (*cosine)(double) = nullptr;
  EXPECT_TRUE(m.bind("cos", cosine));
  EXPECT_EQ(cosine(0.0), 1.0);
  void (*none)() = nullptr;
  const Status missing = m.bind("folivane_no_such_entry", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), std::string("cannot use libfolivane-absent.so.7 (") +
                                        std::string(kPackageManager) +
                                        " libc6): it has no folivane_no_such_entry");
  // A library linked in opens nothing and binds what the build gives.
  const runtimeLibrary linked{{"libfolivane-absent.so.7", "", ""}, "folivane-absent", true};
  LoadedLibrary in(linked);
  EXPECT_TRUE(in.open());
  int (*own)(int) = [](int x) { return x + 1; };
  int (*bound)(int) = nullptr;
  ASSERT_TRUE(in.bind("own", bound, own));
  EXPECT_EQ(bound(1), 2);
}

}  // namespace
}  // namespace folivane
