/*
 * Checks how a bundle folder is listed and how its files are opened later. collectFiles walks a
 * root and gives records with relative path, absolute path, size and file information, sorted by
 * the bytes of the relative path; openLocal and readLocal then compare a file with its record and
 * refuse it if it has changed. The tests build real trees in a TempDir, with links, pipes, sockets
 * and closed folders, and match refusals on code, message and exit status through failsWith.
 * Checks that depend on permission bits run through unprivileged, because root is not held back by
 * them.
 */
#include "bundle/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace folivane::bundle {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own under /tmp, open to every user so that an unprivileged child
// process can walk it, removed afterwards.
class TempDir {
 public:
  // mkdtemp fills in the X characters in place and makes the folder with mode 0700, hence the
  // chmod after it. A constructor cannot use ASSERT, so a failure ends the program.
  TempDir() {
    std::string pattern = "/tmp/folivane-bundle-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    // Tests leave folders with their permissions taken away, which would stop the removal. Each
    // folder gets its owner's rights back before the increment steps into it. Links are passed
    // over because fs::permissions would change their target. The error_code forms keep the
    // destructor from throwing.
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& rel = "") const {
    return rel.empty() ? root_ : root_ + "/" + rel;
  }

  // Creates missing parent folders, so one call can build a nested entry, and returns the absolute
  // path.
  std::string write(const std::string& rel, const std::string& content = "x") const {
    const std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }

 private:
  std::string root_;
};

// Runs `check` where permission bits apply: in a child process that has given up root's powers
// when the tests run as root, else in place.
bool unprivileged(const std::function<bool()>& check) {
  // The check reports by its return value because a failed EXPECT in a forked child would not
  // reach the parent's test result.
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to go first: once the user id is given up, the process may no longer change
    // its group. Exit status 3 marks that failure and, not being 0, counts as a failed check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class T>
bool failsWith(const Result<T>& result, std::string_view code, std::string_view message) {
  // The message must match in full, and the exit status must be 2.
  return !result && result.error().code() == code && result.error().text() == message &&
         result.error().exit() == 2;
}

std::vector<std::string> rels(const std::vector<localFile>& files) {
  std::vector<std::string> out;
  for (const localFile& f : files) out.push_back(f.Rel);
  return out;
}

TEST(collectFiles, walksFiltersAndSortsByBytes) {
  TempDir t;
  t.write("index.html", "<p>hi</p>");
  t.write("B.html");
  t.write("a.html");
  t.write("dir/x.css");
  t.write("dir-x.css");
  t.write(".htaccess");
  t.write(".git/config");
  t.write(".well-known/a.txt");
  t.write("node_modules/p/i.js");
  // A plain file with this name is left out just like the folder. The next entry differs only in
  // case and is kept, so the comparison is exact.
  t.write("sub/node_modules");
  t.write("Node_Modules/x.js");
  t.write("__MACOSX/y.txt");
  t.write("sub/.hidden.css");
  t.write("sub/deep/z.png");
  // Neither the invalid UTF-8 byte nor the control character is changed or refused here; Rel holds
  // the raw bytes of the name.
  t.write("bad\xFFname\x01.css");
  t.mkdir("empty/inner");
  auto files = collectFiles(t.path());
  ASSERT_TRUE(files) << files.error().text();
  // Capitals sort before small letters, and "dir-x.css" before "dir/x.css" because "-" (0x2D) is
  // less than "/" (0x2F). Folders without files, such as empty/inner, leave no record.
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"B.html", "Node_Modules/x.js", "a.html",
                                                    "bad\xFFname\x01.css", "dir-x.css", "dir/x.css",
                                                    "index.html", "sub/deep/z.png"}));
  // Position 6 follows from the sorted list above.
  const localFile& index = files->at(6);
  EXPECT_EQ(index.Size, 9);
  EXPECT_EQ(index.Abs, t.path("index.html"));
  EXPECT_TRUE(S_ISREG(index.Info.mode));
  EXPECT_EQ(index.Info.size, 9);
}

// A folder whose entries take several reads of the folder (long names, more than one buffer's
// worth), and folders at several depths whose names share prefixes with files beside them: the
// list must hold every file once, in byte order, with the paths of its own folders.
TEST(collectFiles, largeFoldersAndDeepPaths) {
  TempDir t;
  std::vector<std::string> want;
  // Each name is at least 126 bytes long, so the names alone come to more than 370,000 bytes.
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(i) + "-" + std::string(120, 'n') + ".css";
    t.write("wide/" + name);
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  auto wide = collectFiles(t.path("wide"));
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(rels(*wide), want);
  EXPECT_EQ(wide->back().Abs, t.path("wide/" + want.back()));

  // Files are created out of order on purpose. The full paths are what is sorted: "-" (0x2D), "."
  // (0x2E) and "/" (0x2F) give a/b-c.css, a/b.css, a/b/c.css. Finishing folder "a" before looking
  // at "a-b", as a sort by folder name would, puts a-b/c.css in the wrong place.
  t.write("deep/a/b/c/d.css");
  t.write("deep/a/b-c.css");
  t.write("deep/a/b.css");
  t.write("deep/a-b/c.css");
  t.write("deep/a/b/c.css");
  t.write("deep/z.css");
  auto deep = collectFiles(t.path("deep"));
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(rels(*deep), (std::vector<std::string>{"a-b/c.css", "a/b-c.css", "a/b.css", "a/b/c.css",
                                                   "a/b/c/d.css", "z.css"}));
  EXPECT_EQ(deep->at(4).Abs, t.path("deep/a/b/c/d.css"));
}

TEST(collectFiles, keepsRecordsUpToTheBoundAndCountsTheRest) {
  const TempDir dir;
  // Spreads 300 files evenly over d0, d1 and d2; index.html makes 301.
  for (int i = 0; i < 300; ++i)
    dir.write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
  dir.write("index.html");
  // Starts at a value that no walk can count, so an untouched counter would show.
  std::int64_t counted = -1;
  auto all = collectFiles(dir.path(), {}, &counted);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 301u);
  EXPECT_EQ(counted, 301);

  // The bound limits the records kept, not the walk: the count must still reach 301.
  auto kept = collectFiles(dir.path(), walkBound{25, {}}, &counted);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(counted, 301);
  // The records kept are the first ones of the whole, in the same order.
  ASSERT_EQ(kept->size(), 25u);
  const std::vector<std::string> whole = rels(*all);
  EXPECT_EQ(rels(*kept), std::vector<std::string>(whole.begin(), whole.begin() + 25));
}

// Removes everything below the folder open at `dirfd`, by names relative to it (a path from the
// root would be too long to use).
void removeBelow(int dirfd) {
  // closedir also closes the descriptor given to fdopendir. The duplicate keeps dirfd usable for
  // the calls here and for the caller, who closes it.
  DIR* dir = ::fdopendir(::dup(dirfd));
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // With flags 0 this removes anything but a folder, so reaching the next line normally means
    // that the entry is a folder. It must be emptied first, since AT_REMOVEDIR takes only empty
    // ones.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) continue;
    // O_NOFOLLOW keeps the removal from leaving the tree through a link.
    const int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (child < 0) continue;
    removeBelow(child);
    ::close(child);
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(dir);
}

TEST(collectFiles, aPathTooLongToOpenIsRefusedByTheWalk) {
  const TempDir dir;
  dir.write("index.html");
  int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The loop moves at downwards and closes each level behind it, so a second descriptor has to
  // keep the top for removeBelow.
  const int root = ::dup(at);
  const std::string segment(200, 'd');
  // With its slash each level adds 201 bytes, 4221 in all. The folders are made relative to the
  // one above because the full path could not be passed to the system.
  for (int i = 0; i < 21; ++i) {  // 21 folders of 200 bytes: past 4096 in all
    ASSERT_EQ(::mkdirat(at, segment.c_str(), 0755), 0);
    const int next = ::openat(at, segment.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  ::close(::openat(at, "deep.css", O_CREAT | O_WRONLY, 0644));
  ::close(at);
  auto files = collectFiles(dir.path());
  // Done before the assertions, since a failing ASSERT leaves the test and would skip it.
  removeBelow(root);
  ::close(root);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().code(), "bundle_read");
  EXPECT_EQ(files.error().exit(), 2);
  // The message quotes the path relative to the root and cuts it after 120 bytes, which here falls
  // inside the first folder name.
  EXPECT_EQ(files.error().text(),
            "The full path of " + segment.substr(0, 120) +
                "... is longer than the 4095 bytes the system can open; move the bundle higher up "
                "or shorten its folder names");
}

TEST(collectFiles, theWalkStopsWhenAsked) {
  const TempDir dir;
  for (int i = 0; i < 1000; ++i)
    dir.write("a/b" + std::to_string(i % 10) + "/f" + std::to_string(i));
  int asked = 0;
  std::int64_t counted = -1;
  // The callback says stop on its third call. An asked of exactly 3 shows that it is not called
  // again afterwards, and counted is set to 0 rather than to the number seen so far.
  auto stopped =
      collectFiles(dir.path(), walkBound{SIZE_MAX, [&asked] { return ++asked >= 3; }}, &counted);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), "cancelled");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(counted, 0);
  // A callback that never says stop leaves the result whole, and the counter may be left out.
  auto whole = collectFiles(dir.path(), walkBound{SIZE_MAX, [] { return false; }});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 1000u);
}

TEST(collectFiles, emptyHiddenOnlyAndDotNamedRoots) {
  TempDir t;
  t.mkdir("empty");
  t.write("hidden/.a.html");
  t.write("hidden/.cache/b.html");
  // The rule against dot names applies to entries below the root, not to the root's own name.
  t.write(".site/index.html");
  auto empty = collectFiles(t.path("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto hidden = collectFiles(t.path("hidden"));
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
  auto dotted = collectFiles(t.path(".site"));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(rels(*dotted), std::vector<std::string>{"index.html"});
}

TEST(collectFiles, skipsLinksAndSpecialFilesInside) {
  TempDir t;
  t.write("site/real.css");
  t.write("elsewhere/page.html");
  t.write("elsewhere/dir/x.css");
  // One link leads to a file, one to a folder and one nowhere. All are left out without an error,
  // even where the target itself would be accepted.
  ASSERT_EQ(::symlink(t.path("elsewhere/page.html").c_str(), t.path("site/index.html").c_str()), 0);
  ASSERT_EQ(::symlink(t.path("elsewhere/dir").c_str(), t.path("site/linked").c_str()), 0);
  ASSERT_EQ(::symlink("missing", t.path("site/dangling.css").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.path("site/pipe.css").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = t.path("site/sock.css");
  // addr starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof(addr.sun_path) - 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto files = collectFiles(t.path("site"));
  ::close(sock);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(rels(*files), std::vector<std::string>{"real.css"});
}

TEST(collectFiles, singleFilesAndRefusedRoots) {
  TempDir t;
  t.write("dir/page.html", "abc");
  t.write("dir/.hidden.html");
  ASSERT_EQ(::symlink(t.path("dir").c_str(), t.path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(t.path("dir/page.html").c_str(), t.path("filelink.html").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.path("fifo.html").c_str(), 0644), 0);

  // A root that is a file gives one record, with the file name as Rel. The "." step is gone from
  // Abs.
  auto single = collectFiles(t.path("dir/./page.html"));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->front().Rel, "page.html");
  EXPECT_EQ(single->front().Size, 3);
  EXPECT_EQ(single->front().Abs, t.path("dir/page.html"));
  // A hidden file named directly is accepted, although a walk of its folder would leave it out.
  auto hidden = collectFiles(t.path("dir/.hidden.html"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(rels(*hidden), std::vector<std::string>{".hidden.html"});

  EXPECT_TRUE(
      failsWith(collectFiles(t.path("nope")), "bundle_read", "Cannot read the bundle path"));
  // The explicit length keeps the zero byte in the string. Handed on as a C string, the path would
  // be cut to "dir" and could name something else.
  EXPECT_TRUE(failsWith(collectFiles(std::string("dir\0x", 5)), "bundle_read",
                        "Cannot read the bundle path"));
  // Links are refused as roots even when they lead to a valid folder or file.
  EXPECT_TRUE(failsWith(collectFiles(t.path("dirlink")), "unsafe_path",
                        "Bundle roots must not be symlinks"));
  EXPECT_TRUE(failsWith(collectFiles(t.path("filelink.html")), "unsafe_path",
                        "Bundle roots must not be symlinks"));
  EXPECT_TRUE(failsWith(collectFiles(t.path("fifo.html")), "unsafe_path",
                        "Bundle must be a regular file or directory"));
  EXPECT_TRUE(failsWith(collectFiles("/dev/null"), "unsafe_path",
                        "Bundle must be a regular file or directory"));
}

TEST(collectFiles, relativePathsStartAtTheWorkingFolder) {
  TempDir t;
  t.write("site/index.html");
  // The working folder belongs to the whole process, so it is restored before any assertion can
  // leave the test and before TempDir removes the folder.
  const fs::path before = fs::current_path();
  fs::current_path(t.path());
  auto relative = collectFiles("site");
  fs::current_path(t.path("site"));
  // An empty path stands for the working folder itself.
  auto here = collectFiles("");
  fs::current_path(before);
  ASSERT_TRUE(relative);
  ASSERT_TRUE(here);
  EXPECT_EQ(relative->front().Abs, t.path("site/index.html"));
  EXPECT_EQ(here->front().Abs, t.path("site/index.html"));
}

TEST(collectFiles, unreadableFoldersStopTheWalkUnlessSkipped) {
  TempDir t;
  t.write("site/index.html");
  t.write("site/locked/a.css");
  t.write("other/index.html");
  t.write("other/.private/a.css");
  t.write("closed/index.html");
  ::chmod(t.path("site/locked").c_str(), 0);
  ::chmod(t.path("other/.private").c_str(), 0);
  ::chmod(t.path("closed").c_str(), 0300);  // can be entered, not listed
  // The locked folder would have to be searched, so the walk fails as a whole instead of giving a
  // partial list.
  EXPECT_TRUE(unprivileged([&] {
    return failsWith(collectFiles(t.path("site")), "bundle_read", "Cannot read all bundle files");
  }));
  // The folder is just as closed here, but its dot name excludes it before anything tries to read
  // it.
  EXPECT_TRUE(unprivileged([&] {
    auto files = collectFiles(t.path("other"));
    return files && rels(*files) == std::vector<std::string>{"index.html"};
  }));
  // Here the root itself cannot be listed. It exists and can be entered, so the message differs
  // from that for a missing path.
  EXPECT_TRUE(unprivileged([&] {
    return failsWith(collectFiles(t.path("closed")), "bundle_read", "Cannot read all bundle files");
  }));
}

using mutation = std::function<void(const TempDir&, const localFile&)>;

void setMtime(const std::string& path, timespec when) {
  // Sets access and modification time together, to the nanosecond.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(openLocal, refusesAFileThatChangedSinceCollection) {
  const std::string kChanged = "A bundle file changed during validation";
  const std::string kVanished = "A bundle file disappeared or became a symlink";
  const struct {
    // An empty code marks a change that must go unnoticed; the loop below then expects the file to
    // open.
    const char* name;
    mutation change;
    std::string code;
    std::string message;
  } cases[] = {
      {"unchanged", [](const TempDir&, const localFile&) {}, "", ""},
      {"rewritten with the same bytes and time",
       [](const TempDir& t, const localFile& f) {
         // Writing in place keeps the same file, and the size and modification time match again
         // afterwards. The system's own change time has moved on, so it must not be part of the
         // comparison.
         t.write("index.html", "<p>hello</p>");
         setMtime(f.Abs, f.Info.mtime);
       },
       "", ""},
      {"touched",
       [](const TempDir&, const localFile& f) {
         setMtime(f.Abs, {1000000000, 0});
       },
       "file_changed", kChanged},
      {"one nanosecond later",
       [](const TempDir&, const localFile& f) {
         timespec later = f.Info.mtime;
         // Steps back instead of forward at 999999999, because a nanosecond field of 1000000000
         // would be invalid.
         later.tv_nsec = later.tv_nsec == 999999999 ? later.tv_nsec - 1 : later.tv_nsec + 1;
         setMtime(f.Abs, later);
       },
       "file_changed", kChanged},
      {"replaced by another file of the same size and time",
       [](const TempDir& t, const localFile& f) {
         // Both texts are 12 bytes long and the times are made equal, so only the identity of the
         // file can give the swap away.
         const std::string other = t.write("other.tmp", "<p>HELLO</p>");
         setMtime(other, f.Info.mtime);
         ASSERT_EQ(::rename(other.c_str(), f.Abs.c_str()), 0);
       },
       "file_changed", kChanged},
      {"grown",
       [](const TempDir&, const localFile& f) { std::ofstream(f.Abs, std::ios::app) << "!"; },
       "file_changed", kChanged},
      {"shrunk",
       [](const TempDir&, const localFile& f) { ASSERT_EQ(::truncate(f.Abs.c_str(), 3), 0); },
       "file_changed", kChanged},
      {"replaced by a pipe",
       [](const TempDir&, const localFile& f) {
         ASSERT_EQ(::unlink(f.Abs.c_str()), 0);
         // Opening a pipe for reading normally waits for a writer, so this case would hang if
         // openLocal opened it in blocking mode.
         ASSERT_EQ(::mkfifo(f.Abs.c_str(), 0644), 0);
       },
       "file_changed", kChanged},
      {"replaced by a folder",
       [](const TempDir&, const localFile& f) {
         ASSERT_EQ(::unlink(f.Abs.c_str()), 0);
         ASSERT_EQ(::mkdir(f.Abs.c_str(), 0755), 0);
       },
       "file_changed", kChanged},
      {"removed", [](const TempDir&, const localFile& f) { ASSERT_EQ(::unlink(f.Abs.c_str()), 0); },
       "file_changed", kVanished},
      {"replaced by a link to an identical copy",
       [](const TempDir& t, const localFile& f) {
         const std::string copy = t.write("copy.html", "<p>hello</p>");
         // The content is the same, so the refusal comes from the link alone.
         ASSERT_EQ(::unlink(f.Abs.c_str()), 0);
         ASSERT_EQ(::symlink(copy.c_str(), f.Abs.c_str()), 0);
       },
       "file_changed", kVanished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.write("index.html", "<p>hello</p>");
    auto files = collectFiles(t.path());
    ASSERT_TRUE(files);
    const localFile& f = files->front();
    // The change falls between collection and opening. Both functions are then tried on the same
    // record, since each must notice it.
    c.change(t, f);
    auto opened = openLocal(f);
    auto read = readLocal(f);
    if (c.code.empty()) {
      ASSERT_TRUE(opened) << opened.error().text();
      // The descriptor handed out must block as usual on reads, and must not be inherited by
      // programs the process starts.
      const int flags = ::fcntl(opened->get(), F_GETFL);
      EXPECT_EQ(flags & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, "<p>hello</p>");
    } else {
      EXPECT_TRUE(failsWith(opened, c.code, c.message));
      EXPECT_TRUE(failsWith(read, c.code, c.message));
    }
  }
}

TEST(openLocal, unreadableFile) {
  TempDir t;
  t.write("index.html", "x");
  auto files = collectFiles(t.path());
  ASSERT_TRUE(files);
  ::chmod(t.path("index.html").c_str(), 0);
  // The record was taken while the file was readable, and chmod alters neither size nor
  // modification time. The expected error is therefore that of opening, not that of a changed
  // file.
  const localFile f = files->front();
  EXPECT_TRUE(unprivileged([&] {
    return failsWith(openLocal(f), "bundle_read", "Cannot open a bundle file") &&
           failsWith(readLocal(f), "bundle_read", "Cannot open a bundle file");
  }));
}

TEST(readLocal, emptyFile) {
  TempDir t;
  t.write("index.html", "");
  auto files = collectFiles(t.path());
  ASSERT_TRUE(files);
  auto read = readLocal(files->front());
  // No bytes is a valid result, distinct from a failed read.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

}  // namespace
}  // namespace folivane::bundle
