#include "bundle/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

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
                  st.st_mtim};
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

struct entry {
  std::string name;
  unsigned char type;
};

// Orders the entries of one folder as their paths will sort: a folder's name is compared as if
// it ended in "/", so that visiting folders in this order lists the files already sorted by
// their whole relative paths ("dir-x" before "dir/x").
bool walkedBefore(const entry& a, const entry& b) {
  const std::string_view x = a.name;
  const std::string_view y = b.name;
  const std::size_t common = std::min(x.size(), y.size());
  if (const int c = x.compare(0, common, y.substr(0, common)); c != 0) return c < 0;
  if (x.size() == y.size()) return false;
  const auto next = [](const entry& e, std::size_t at) {
    return static_cast<unsigned char>(e.name[at]);
  };
  if (x.size() < y.size()) return a.type != DT_DIR || '/' < next(b, common);
  return b.type == DT_DIR && next(a, common) < '/';
}

// Walks one open folder; the folder's descriptor stays open while its sub-folders are walked,
// so every lookup is relative to a folder already verified as one (no link on the way).
class walker {
 public:
  explicit walker(std::string root) : root_(std::move(root)) {}

  // The collected files in walk order. They are gathered in fixed-size blocks, so a large
  // bundle is never copied over while it grows.
  std::vector<localFile> files() {
    std::size_t total = 0;
    for (const auto& block : blocks_) total += block.size();
    std::vector<localFile> all;
    all.reserve(total);
    for (auto& block : blocks_) {
      for (localFile& f : block) all.push_back(std::move(f));
    }
    blocks_.clear();
    return all;
  }

  bool walk(int dirfd, const std::string& prefix) {
    std::vector<entry> entries;
    if (!list(dirfd, entries)) return false;
    std::sort(entries.begin(), entries.end(), walkedBefore);
    for (const entry& e : entries) {
      switch (e.type) {
        case DT_DIR:
          if (!enter(dirfd, e.name, prefix)) return false;
          break;
        case DT_REG:
        case DT_UNKNOWN:
          if (!examine(dirfd, e.name, prefix)) return false;
          break;
        default:  // links, pipes, sockets, devices
          break;
      }
    }
    return true;
  }

 private:
  static bool list(int dirfd, std::vector<entry>& entries) {
    const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        ok = errno == 0;
        break;
      }
      const std::string_view name(d->d_name);
      if (skippedName(name)) continue;  // "." and ".." among them
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out; look it up so the order above is right.
        struct stat st {};
        if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ok = false;
          break;
        }
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      entries.push_back(entry{std::string(name), type});
    }
    ::closedir(dir);
    return ok;
  }

  bool enter(int dirfd, const std::string& name, const std::string& prefix) {
    const Fd child(::openat(dirfd, name.c_str(), kDirFlags));
    if (!child.valid()) return false;
    return walk(child.get(), prefix + name + "/");
  }

  bool examine(int dirfd, const std::string& name, const std::string& prefix) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) return enter(dirfd, name, prefix);
    if (!S_ISREG(st.st_mode)) return true;
    std::string rel;
    rel.reserve(prefix.size() + name.size());
    rel.append(prefix).append(name);
    std::string abs;
    abs.reserve(root_.size() + 1 + rel.size());
    abs.append(root_ == "/" ? "" : root_).append("/").append(rel);
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back().reserve(kBlock);
    }
    blocks_.back().push_back(localFile{std::move(rel), static_cast<std::int64_t>(st.st_size),
                                       std::move(abs), infoOf(st)});
    return true;
  }

  static constexpr std::size_t kBlock = 512;
  std::string root_;
  std::vector<std::vector<localFile>> blocks_;
};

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

}  // namespace

Result<std::vector<localFile>> collectFiles(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return unreadableRoot();
  auto abs = absolutePath(path);
  if (!abs) return abs.error();
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) return unreadableRoot();
  if (S_ISLNK(st.st_mode)) return problem(kUnsafePath, "Bundle roots must not be symlinks", 2);
  std::vector<localFile> files;
  if (S_ISREG(st.st_mode)) {
    const std::size_t slash = abs->rfind('/');
    files.push_back(localFile{abs->substr(slash + 1), static_cast<std::int64_t>(st.st_size), *abs,
                              infoOf(st)});
    return files;
  }
  if (!S_ISDIR(st.st_mode)) {
    return problem(kUnsafePath, "Bundle must be a regular file or directory", 2);
  }
  const Fd root(::open(abs->c_str(), kDirFlags));
  if (!root.valid()) return walkFailed();
  walker w(*abs);
  if (!w.walk(root.get(), "")) return walkFailed();
  files = w.files();
  const auto byRel = [](const localFile& a, const localFile& b) { return a.Rel < b.Rel; };
  // The walk order is already sorted unless an entry changed its kind during the walk.
  if (!std::is_sorted(files.begin(), files.end(), byRel)) {
    std::sort(files.begin(), files.end(), byRel);
  }
  return files;
}

Result<Fd> openLocal(const localFile& file) {
  struct stat st {};
  if (::lstat(file.Abs.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return vanished();
  Fd fd(::open(file.Abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return unopenable();
  const fileInfo& was = file.Info;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != was.device ||
      st.st_ino != was.inode || static_cast<std::int64_t>(st.st_size) != file.Size ||
      st.st_mtim.tv_sec != was.mtime.tv_sec || st.st_mtim.tv_nsec != was.mtime.tv_nsec) {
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
  bytes.resize(want);
  std::size_t got = 0;
  int failure = 0;
  while (got < want) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  fd->reset();
  if (static_cast<std::int64_t>(got) != file.Size) return changed();
  if (failure != 0) return Error::plain("read " + file.Abs + ": " + std::strerror(failure));
  bytes.resize(got);
  return bytes;
}

}  // namespace folivane::bundle
