#include "bundle/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "base/file.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace folivane::bundle {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error unreadableRoot() { return problem(kBundleRead, "Cannot read the bundle path", 2); }
Error walkFailed() { return problem(kBundleRead, "Cannot read all bundle files", 2); }
Error vanished() {
  return problem(kFileChanged, "A bundle file disappeared or became a symlink", 2);
}
Error changed() { return problem(kFileChanged, "A bundle file changed during validation", 2); }
Error unopenable() { return problem(kBundleRead, "Cannot open a bundle file", 2); }

fileInfo infoOf(const struct stat& st) {
  return fileInfo{st.st_dev, st.st_ino, st.st_mode, static_cast<std::int64_t>(st.st_size),
                  modificationTime(st)};
}

// The path made absolute against the working folder, with empty and "." elements dropped (".."
// stays: the system resolves it, so a link on the way keeps its meaning).
Result<std::string> absolutePath(std::string_view path) {
  std::string joined;
  if (path.empty() || path.front() != '/') {
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return Error::plain(std::string("getwd: ") + std::strerror(errno));
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    joined = cwd + "/" + std::string(path);
  } else {
    joined = std::string(path);
  }
  std::string clean;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    const std::string_view element(joined.data() + pos, end - pos);
    if (!element.empty() && element != ".") {
      clean += '/';
      clean += element;
    }
    pos = end + 1;
  }
  if (clean.empty()) clean = "/";
  return clean;
}

bool skippedName(std::string_view name) {
  return name.front() == '.' || name == "node_modules" || name == "__MACOSX";
}

// One entry of a folder: its name lives in the folder's name store, followed by a NUL.
struct entry {
  std::uint32_t name;    // offset in the store
  std::uint32_t length;  // without the NUL
  unsigned char type;    // DT_DIR, DT_REG, ...
};

// The entries of one folder, and the store of their names. One per depth of the walk, kept for
// the next folder at that depth, so listing a folder allocates nothing once the walk is going.
struct listing {
  std::string names;
  std::vector<entry> entries;

  std::string_view nameOf(const entry& e) const { return {names.data() + e.name, e.length}; }
  const char* cNameOf(const entry& e) const { return names.data() + e.name; }
};

// Orders the entries of one folder as their paths will sort: a folder's name is compared as if
// it ended in "/", so that visiting folders in this order lists the files already sorted by
// their whole relative paths ("dir-x" before "dir/x").
bool walkedBefore(std::string_view x, unsigned char xType, std::string_view y,
                  unsigned char yType) {
  const std::size_t common = std::min(x.size(), y.size());
  if (const int c = x.compare(0, common, y.substr(0, common)); c != 0) return c < 0;
  if (x.size() == y.size()) return false;
  if (x.size() < y.size()) return xType != DT_DIR || '/' < static_cast<unsigned char>(y[common]);
  return yType == DT_DIR && static_cast<unsigned char>(x[common]) < '/';
}

// Asks for large pages under a big read buffer before it is first touched: a page of several
// megabytes then costs a handful of page faults instead of thousands.
void adviseLargePages(char* buffer, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + kLarge - 1) & ~(kLarge - 1);
  const auto stop = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(kLarge - 1);
  if (stop > start) {
    // Only advice: a refusal changes nothing but the speed.
    (void)::madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
  }
#else
  (void)buffer;
  (void)size;
#endif
}

// Walks one open folder; the folder's descriptor stays open while its sub-folders are walked,
// so every lookup is relative to a folder already verified as one (no link on the way).
class Walker {
 public:
  Walker(std::string root, const walkBound& bound) : root_(std::move(root)), bound_(bound) {
    if (root_ == "/") root_.clear();  // the paths below begin with "/" of their own
  }

  // The collected files in walk order. They are gathered in fixed-size blocks, so a large
  // bundle is never copied over while it grows; each block is let go as soon as it is moved,
  // and the memory it held serves what comes next.
  std::vector<localFile> files() {
    std::size_t total = 0;
    for (const auto& block : blocks_) total += block.size();
    std::vector<localFile> all;
    all.reserve(total);
    for (auto& block : blocks_) {
      for (localFile& f : block) all.push_back(std::move(f));
      std::vector<localFile>().swap(block);
    }
    blocks_.clear();
    return all;
  }

  bool walk(int dirfd) {
    const std::size_t depth = depth_++;
    if (levels_.size() <= depth) levels_.emplace_back();
    bool ok = list(dirfd, levels_[depth]);
    if (ok) {
      // levels_ may grow below; entries are reached through their index.
      listing& here = levels_[depth];
      std::sort(here.entries.begin(), here.entries.end(), [&here](const entry& a, const entry& b) {
        return walkedBefore(here.nameOf(a), a.type, here.nameOf(b), b.type);
      });
      for (std::size_t i = 0; ok && i < levels_[depth].entries.size(); ++i) {
        if (bound_.stop && (++sinceAsked_ & 63) == 0 && bound_.stop()) {
          stopped_ = true;
          return false;
        }
        const entry e = levels_[depth].entries[i];
        switch (e.type) {
          case DT_DIR:
            ok = enter(dirfd, depth, e);
            break;
          case DT_REG:
          case DT_UNKNOWN:
            ok = examine(dirfd, depth, e);
            break;
          default:  // links, pipes, sockets, devices
            break;
        }
      }
    }
    --depth_;
    return ok;
  }

 private:
  // Reads every entry of the folder (but "." and "..", hidden entries, node_modules and
  // __MACOSX) with its type.
  bool list(int dirfd, listing& out) {
    out.names.clear();
    out.entries.clear();
    return reader_.read(dirfd, [&](const folderEntry& found) {
      const std::string_view view(found.name);
      if (skippedName(view)) return true;  // "." and ".." among them
      unsigned char type = found.type;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out; look it up so the order above is right.
        struct stat st {};
        if (::fstatat(dirfd, found.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      out.entries.push_back(entry{static_cast<std::uint32_t>(out.names.size()),
                                  static_cast<std::uint32_t>(view.size()), type});
      out.names.append(view).push_back('\0');
      return true;
    });
  }

  bool enter(int dirfd, std::size_t depth, const entry& e) {
    const Fd child(::openat(dirfd, levels_[depth].cNameOf(e), kDirFlags));
    if (!child.valid()) return false;
    const std::size_t before = prefix_.size();
    prefix_.append(levels_[depth].nameOf(e)).push_back('/');
    const bool ok = walk(child.get());
    prefix_.resize(before);
    return ok;
  }

  bool examine(int dirfd, std::size_t depth, const entry& e) {
    struct stat st {};
    if (::fstatat(dirfd, levels_[depth].cNameOf(e), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) return enter(dirfd, depth, e);
    if (!S_ISREG(st.st_mode)) return true;
    if (count_++ >= bound_.keep) return true;
    const std::string_view name = levels_[depth].nameOf(e);
    std::string rel;
    rel.reserve(prefix_.size() + name.size());
    rel.append(prefix_).append(name);
    std::string abs;
    abs.reserve(root_.size() + 1 + rel.size());
    abs.append(root_).append("/").append(rel);
    // Every later open goes by this path: one the system cannot open would pass the check and
    // then fail to publish.
    if (abs.size() >= PATH_MAX) {
      tooLong_ = std::move(rel);
      return false;
    }
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back().reserve(kBlock);
    }
    blocks_.back().push_back(localFile{std::move(rel), static_cast<std::int64_t>(st.st_size),
                                       std::move(abs), infoOf(st)});
    return true;
  }

  static constexpr std::size_t kBlock = 512;

 public:
  std::size_t count() const { return count_; }
  bool stopped() const { return stopped_; }
  // The relative path of a file whose full path is too long to open, when the walk met one.
  const std::string& tooLong() const { return tooLong_; }

 private:
  std::string root_;
  const walkBound& bound_;
  std::size_t count_ = 0;       // files found, records kept or not
  std::size_t sinceAsked_ = 0;  // entries since `bound_.stop` was asked
  bool stopped_ = false;
  std::string tooLong_;
  std::string prefix_;  // the relative path of the folder being walked, ending in "/"
  std::size_t depth_ = 0;
  std::deque<listing> levels_;
  FolderReader reader_;  // its buffer is kept from folder to folder
  std::vector<std::vector<localFile>> blocks_;
};

}  // namespace

Result<std::vector<localFile>> collectFiles(std::string_view path, const walkBound& bound,
                                            std::int64_t* counted) {
  if (counted) *counted = 0;
  if (path.find('\0') != std::string_view::npos) return unreadableRoot();
  auto abs = absolutePath(path);
  if (!abs) return abs.error();
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) return unreadableRoot();
  if (S_ISLNK(st.st_mode)) return problem(kUnsafePath, "Bundle roots must not be symlinks", 2);
  std::vector<localFile> files;
  if (S_ISREG(st.st_mode)) {
    const std::size_t slash = abs->rfind('/');
    files.push_back(
        localFile{abs->substr(slash + 1), static_cast<std::int64_t>(st.st_size), *abs, infoOf(st)});
    if (counted) *counted = 1;
    return files;
  }
  if (!S_ISDIR(st.st_mode)) {
    return problem(kUnsafePath, "Bundle must be a regular file or directory", 2);
  }
  const Fd root(::open(abs->c_str(), kDirFlags));
  if (!root.valid()) return walkFailed();
  Walker w(*abs, bound);
  if (!w.walk(root.get())) {
    if (w.stopped()) return problem("cancelled", "The walk of the bundle was cancelled", 1);
    if (!w.tooLong().empty()) {
      const std::string& rel = w.tooLong();
      const std::string shown = codePoints(rel) > 120 ? excerpt(rel, 120) + "..." : rel;
      return problem(kBundleRead,
                     "The full path of " + shown + " is longer than the " +
                         std::to_string(PATH_MAX - 1) +
                         " bytes the system can open; move the bundle higher up or shorten its "
                         "folder names",
                     2);
    }
    return walkFailed();
  }
  if (counted) *counted = static_cast<std::int64_t>(w.count());
  files = w.files();
  const auto byRel = [](const localFile& a, const localFile& b) { return a.Rel < b.Rel; };
  // The walk order is already sorted unless an entry changed its kind during the walk.
  if (!std::is_sorted(files.begin(), files.end(), byRel)) {
    std::sort(files.begin(), files.end(), byRel);
  }
  return files;
}

namespace {

// Lists the left-out entries of one open folder and walks on into the folders it keeps.
class UncollectedLister {
 public:
  using Listing = std::map<std::string, uncollected, std::less<>>;

  UncollectedLister(Listing& out, std::size_t limit) : out_(out), limit_(limit) {}

  void walk(int dirfd, const std::string& prefix) {
    const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return;
    }
    std::vector<std::string> folders;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (++visited_ > limit_) break;
      struct stat st {};
      if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string rel = prefix + std::string(name);
      const bool folder = S_ISDIR(st.st_mode);
      using reason = uncollected::reason;
      if (name.front() == '.') {
        out_.emplace(rel, uncollected{reason::hidden, folder});
      } else if (skippedName(name)) {
        out_.emplace(rel, uncollected{reason::skippedName, folder});
      } else if (S_ISLNK(st.st_mode)) {
        out_.emplace(rel, uncollected{reason::link, false});
      } else if (folder) {
        folders.push_back(std::string(name));
      } else if (!S_ISREG(st.st_mode)) {
        out_.emplace(rel, uncollected{reason::special, false});
      }
    }
    ::closedir(dir);
    for (const std::string& name : folders) {
      const Fd child(::openat(dirfd, name.c_str(), kDirFlags));
      if (child.valid()) walk(child.get(), prefix + name + "/");
    }
  }

 private:
  Listing& out_;
  std::size_t limit_;
  std::size_t visited_ = 0;
};

}  // namespace

std::map<std::string, uncollected, std::less<>> listUncollected(std::string_view root,
                                                                std::size_t limit) {
  std::map<std::string, uncollected, std::less<>> out;
  const std::string path(root);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  const Fd dir(::open(path.c_str(), kDirFlags));
  if (dir.valid()) UncollectedLister(out, limit).walk(dir.get(), "");
  return out;
}

Result<Fd> openLocal(const localFile& file) {
  struct stat st {};
  if (::lstat(file.Abs.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return vanished();
  Fd fd(::open(file.Abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return unopenable();
  const fileInfo& was = file.Info;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != was.device ||
      st.st_ino != was.inode || static_cast<std::int64_t>(st.st_size) != file.Size ||
      modificationTime(st).tv_sec != was.mtime.tv_sec ||
      modificationTime(st).tv_nsec != was.mtime.tv_nsec) {
    return changed();
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unopenable();
  return fd;
}

Result<std::string> readLocal(const localFile& file) {
  auto fd = openLocal(file);
  if (!fd) return fd.error();
  const auto want = static_cast<std::size_t>(file.Size) + 1;
  std::string bytes;
  bytes.reserve(want);
  adviseLargePages(bytes.data(), want);
  const int failure = readInto(fd->get(), bytes, want);
  fd->reset();
  if (static_cast<std::int64_t>(bytes.size()) != file.Size) return changed();
  if (failure != 0) return Error::plain("read " + file.Abs + ": " + std::strerror(failure));
  return bytes;
}

}  // namespace folivane::bundle
