/*
 * Wraps the POSIX calls for whole-file writes, bounded reads, folder creation and temporary files,
 * and turns errno into plain failures through failed(). A TempFile goes through create(), then
 * write(), then replace() or link(), both of which flush and close the descriptor first. While
 * path_ is set, the destructor removes that name, so replace() clears it after the rename and
 * link() leaves it. guard_ holds a pointer into path_, so path_ must not change while the guard is
 * active.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/platform.hpp"
#include "base/random.hpp"

namespace folivane {

namespace {

Error failed(std::string_view what, int err) {
  return Error::plain(std::string(what) + ": " + std::strerror(err));
}

Error failed(std::string_view step, std::string_view path, int err) {
  return failed(std::string(step) + " " + std::string(path), err);
}

// The clean-up action of a temporary file that asked to be removed on an interrupt.
void unlinkOnSignal(std::intptr_t path) { ::unlink(reinterpret_cast<const char*>(path)); }

constexpr off_t kWritebackStep = 4 << 20;

}  // namespace

Status writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(what, errno);
    }
    // After a short write the loop goes on with the rest: if 4 of 10 bytes were taken, the next
    // call offers 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode,
                 const Error& throughLink) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // With O_NOFOLLOW, a symbolic link as the last part of the path makes open fail with ELOOP.
    if (errno == ELOOP) return throughLink;
    return failed("open", path, errno);
  }
  if (auto wrote = writeAll(fd.get(), data, "write " + path); !wrote) return wrote;
  // Closed by hand because the destructor would drop an error that the system reports only at
  // close.
  if (!fd.close()) return failed("close", path, errno);
  return {};
}

int readInto(int fd, std::string& out, std::size_t limit) {
  // Read through a small buffer that stays in the cache and appended: a large string sized ahead
  // is then written once, instead of being filled with zeros first and overwritten.
  constexpr std::size_t kChunk = 64 * 1024;
  // Plain new[] leaves the buffer uninitialised, where std::make_unique would zero it first.
  const std::unique_ptr<char[]> chunk(new char[kChunk]);
  while (out.size() < limit) {
    // The cap keeps `out` from passing `limit`: with 100000, the first read asks for 65536 bytes
    // and, once filled, the next for at most 34464.
    const ssize_t n = ::read(fd, chunk.get(), std::min(kChunk, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(chunk.get(), static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::string> readBounded(int fd, std::size_t limit, std::string_view what) {
  std::string data;
  if (const int err = readInto(fd, data, limit); err != 0) return failed("read", what, err);
  return data;
}

std::string parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status makeFolders(std::string_view dir, mode_t mode, folderMode how) {
  const std::string path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failed("create folder", path, ENOTDIR);
  }
  // The recursion ends at "." and "/", which are their own parents. For "a/b/" the parent is
  // "a/b", so the mkdir below then finds the folder already there.
  if (const std::string parent = parentOf(path); parent != path) {
    if (auto made = makeFolders(parent, mode, how); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Something may have appeared since the first stat. A folder is accepted with the mode it has;
    // the chmod below is for folders made here.
    if (errno != EEXIST) return failed("create folder", path, errno);
    if (::stat(path.c_str(), &st) != 0) return failed("create folder", path, errno);
    if (!S_ISDIR(st.st_mode)) return failed("create folder", path, ENOTDIR);
    return {};
  }
  // mkdir applies the umask: 0777 under 022 gives 0755, which this chmod raises to 0777.
  if (how == folderMode::exactly && ::chmod(path.c_str(), mode) != 0) {
    return failed("create folder", path, errno);
  }
  return {};
}

TempFile::~TempFile() {
  fd_.reset();
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  // Dropped after the unlink, so that a signal arriving in between still finds the name guarded.
  forget();
}

void TempFile::forget() { guard_.reset(); }

Status TempFile::create(std::string_view folder, std::string_view prefix, onInterrupt interrupted) {
  if (interrupted == onInterrupt::keep) return open(folder, prefix);
  // Held back until the clean-up action is registered (or the file was not made).
  const SignalHold held;
  Status made = open(folder, prefix);
  if (made) {
    // The action keeps the address of the characters in path_. It stays good because a TempFile
    // can be neither copied nor moved, even when a short string lives inside the object.
    guard_ = CleanupAction(cleanupStep::removeFiles, unlinkOnSignal,
                           reinterpret_cast<std::intptr_t>(path_.c_str()));
  }
  return made;
}

Status TempFile::open(std::string_view folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) return suffix.error();
    std::string path = std::string(folder) + "/" + std::string(prefix) + *suffix;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      // O_EXCL refuses a name that is taken, so another suffix is tried, up to 16 in all; other
      // errors end the search.
      if (errno == EEXIST) continue;
      return failed("open", path, errno);
    }
    // The mode is 0600 whatever the umask took away.
    if (::fchmod(fd.get(), 0600) != 0) {
      // Saved first, since the close and the unlink may overwrite errno.
      const int err = errno;
      fd.reset();
      ::unlink(path.c_str());
      return failed("chmod", path, err);
    }
    // The members are set only once the file is fully ready, so a failed attempt leaves the
    // destructor nothing new to remove.
    fd_ = std::move(fd);
    path_ = std::move(path);
    return {};
  }
  return Error::plain("open " + std::string(folder) + ": cannot create a temporary file");
}

namespace {

// The process's umask, read without changing it (the kernel tells it since Linux 4.7); 022 when
// it cannot be read.
mode_t currentUmask() {
  Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (status.valid()) {
    char buf[4096];
    const ssize_t n = ::read(status.get(), buf, sizeof buf - 1);
    if (n > 0) {
      const std::string_view text(buf, static_cast<std::size_t>(n));
      if (const auto at = text.find("Umask:"); at != std::string_view::npos) {
        mode_t mask = 0;
        std::size_t i = at + 6;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        bool any = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
          // Octal digits are gathered from the left: "0022" gives 2, then 2 * 8 + 2 = 18, which is
          // 022.
          mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[i] - '0'));
          any = true;
        }
        // `any` tells a umask of 0000, which is valid, from a field without digits.
        if (any) return mask & 0777;
      }
    }
  }
  return 022;
}

}  // namespace

Status TempFile::ordinaryPermissions() {
  // fchmod ignores the umask, so it is taken off here: 022 gives 0644, 077 gives 0600.
  if (::fchmod(fd_.get(), static_cast<mode_t>(0666 & ~currentUmask())) != 0) {
    return failed("chmod", path_, errno);
  }
  return {};
}

Status TempFile::write(std::string_view data) {
  if (auto wrote = writeAll(fd_.get(), data, "write " + path_); !wrote) return wrote;
  written_ += static_cast<off_t>(data.size());
  // With three writes of 3 MiB, the second reaches 6 MiB and starts write-back of all 6; the third
  // leaves 3 MiB pending, below the step.
  if (written_ - started_ >= kWritebackStep) {
    startWriteback(fd_.get(), started_, written_ - started_);
    started_ = written_;
  }
  return {};
}

Status TempFile::flushAndClose() {
  if (::fsync(fd_.get()) != 0) {
    const int err = errno;
    fd_.reset();
    return failed("sync", path_, err);
  }
  if (!fd_.close()) return failed("close", path_, errno);
  return {};
}

Status TempFile::replace(const std::string& target) {
  // The data must be stable before the rename, or a crash could leave `target` naming incomplete
  // content.
  if (auto flushed = flushAndClose(); !flushed) return flushed;
  if (::rename(path_.c_str(), target.c_str()) != 0) return failed("rename", path_, errno);
  // The guard goes before path_ is cleared, because it points at those characters.
  forget();
  path_.clear();
  if (Fd dir(::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    (void)::fsync(dir.get());
  }
  return {};
}

Status TempFile::link(const std::string& target, const Error& linkFailed) {
  if (auto flushed = flushAndClose(); !flushed) return flushed;
  // Unlike rename, link fails when `target` exists, which is what keeps an existing file
  // untouched.
  if (::link(path_.c_str(), target.c_str()) != 0) return linkFailed;
  return {};  // the destructor removes the temporary name
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Status TempFolder::create(std::string_view parent, std::string_view prefix) {
  (void)remove();
  std::string base(parent);
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `pattern` must be writable and
  // afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return failed("create folder", pattern, errno);
  path_ = std::move(pattern);
  return {};
}

Status TempFolder::remove() {
  if (path_.empty()) return {};
  // Emptied before the removal, so a later call or the destructor does not try again, even after a
  // failure.
  const std::string path = std::exchange(path_, {});
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::plain("remove " + path + ": " + ec.message());
  return {};
}

}  // namespace folivane
