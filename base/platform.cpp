#include "base/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/random.h>
#endif
#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/random.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace folivane {

namespace {

// The POSIX way to mark a descriptor close-on-exec after it was made (a child forked by another
// thread in between keeps it: only the Linux paths make it so atomically).
bool closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int closeBoth(int fds[2]) {
  const int saved = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = saved;
  return -1;
}

void noSignalOnWrite([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

#if defined(__linux__)
// Removes everything below an open folder with async-signal-safe calls only (raw getdents64,
// unlinkat, openat, close), a fixed buffer per level and a bounded depth; passes are repeated
// while they remove something, since entries removed while a folder is read may hide others.
void removeBelow(int dir, int depth) {
  constexpr std::size_t kReclen = 16;  // offsets in a struct linux_dirent64
  constexpr std::size_t kType = 18;
  constexpr std::size_t kName = 19;
  alignas(8) char buf[2048];
  bool removed = true;
  while (removed) {
    removed = false;
    ::lseek(dir, 0, SEEK_SET);
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        unsigned short reclen = 0;
        std::memcpy(&reclen, buf + at + kReclen, sizeof reclen);
        const unsigned char type = static_cast<unsigned char>(buf[at + static_cast<long>(kType)]);
        const char* name = buf + at + static_cast<long>(kName);
        at += reclen;
        if (reclen == 0) return;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (type != DT_DIR && ::unlinkat(dir, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (depth >= 24) continue;
        const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        removeBelow(sub, depth + 1);
        ::close(sub);
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}
#endif

}  // namespace

int pipeCloseOnExec(int fds[2]) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) return ::pipe2(fds, O_CLOEXEC);
#endif
  if (::pipe(fds) != 0) return -1;
  if (!closeOnExec(fds[0]) || !closeOnExec(fds[1])) return closeBoth(fds);
  return 0;
}

int socketPairCloseOnExec(int fds[2]) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
#endif
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  if (!closeOnExec(fds[0]) || !closeOnExec(fds[1])) return closeBoth(fds);
  noSignalOnWrite(fds[0]);
  noSignalOnWrite(fds[1]);
  return 0;
}

int socketCloseOnExec(int domain, int type, int protocol) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#endif
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (!closeOnExec(fd)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  noSignalOnWrite(fd);
  return fd;
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t size) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
  return ::send(fd, data, size, 0);
}

long unsentBytes([[maybe_unused]] int fd) {
  // POSIX has no call for this: each system's own is used, in the POSIX-only build too (Linux's
  // SIOCOUTQ, macOS's SO_NWRITE); elsewhere the queue counts as empty.
  int n = 0;
#if defined(__linux__)
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
#elif defined(SO_NWRITE)
  socklen_t len = sizeof n;
  return ::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) == 0 ? n : 0;
#else
  return n;
#endif
}

void startWriteback([[maybe_unused]] int fd, [[maybe_unused]] off_t offset,
                    [[maybe_unused]] off_t length) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) {
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  }
#endif
}

bool systemRandom(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
#if defined(__linux__)
    if constexpr (kLinuxFastPaths) {
      const ssize_t n = ::getrandom(out + got, size - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<std::size_t>(n);
      continue;
    }
#endif
    // getentropy gives at most 256 bytes a call.
    const std::size_t piece = std::min<std::size_t>(256, size - got);
    if (::getentropy(out + got, piece) != 0) return false;
    got += piece;
  }
  return true;
}

void closeDescriptorsFrom(int lowest) {
#if defined(__linux__) && defined(SYS_close_range)
  if constexpr (kLinuxFastPaths) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) return;
  }
#endif
  // One close per possible descriptor (getrlimit is a plain system call).
  struct rlimit limit {};
  int highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1U << 20));
  }
  for (int fd = lowest; fd < highest; ++fd) ::close(fd);
}

void removeTreeFromHandler(const char* path) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    removeBelow(dir, 0);
    ::close(dir);
    ::rmdir(path);
    return;
  }
#endif
  // Reading a folder portably (readdir) is not async-signal-safe; fork, execve and waitpid are:
  // the system's rm does the walk.
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    char rm[] = "/bin/rm";
    char flags[] = "-rf";
    char end[] = "--";
    char* argv[] = {rm, flags, end, const_cast<char*>(path), nullptr};
    char* envp[] = {nullptr};
    ::execve(rm, argv, envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool FolderReader::start(int dirfd) {
  dirfd_ = dirfd;
  at_ = filled_ = 0;
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) {
    // A folder of a few thousand entries takes one read (and the read that finds the end).
    if (buffer_.empty()) buffer_.resize(256 * 1024 / sizeof(std::uint64_t));
    return true;
  }
#endif
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  dir_ = ::fdopendir(copy);
  if (dir_ == nullptr) {
    const int saved = errno;
    ::close(copy);
    errno = saved;
    return false;
  }
  ::rewinddir(dir_);
  return true;
}

int FolderReader::next(folderEntry& e) {
#if defined(__linux__)
  if constexpr (kLinuxFastPaths) {
    char* const raw = reinterpret_cast<char*>(buffer_.data());
    if (at_ >= filled_) {
      ssize_t got = 0;
      do {
        got = ::getdents64(dirfd_, raw, buffer_.size() * sizeof(std::uint64_t));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return -1;
      if (got == 0) return 0;
      at_ = 0;
      filled_ = static_cast<std::size_t>(got);
    }
    unsigned short length = 0;
    std::memcpy(&length, raw + at_ + offsetof(struct dirent64, d_reclen), sizeof length);
    std::memcpy(&e.type, raw + at_ + offsetof(struct dirent64, d_type), sizeof e.type);
    e.name = raw + at_ + offsetof(struct dirent64, d_name);
    at_ += length;
    return 1;
  }
#endif
  errno = 0;
  const struct dirent* d = ::readdir(dir_);
  if (d == nullptr) return errno == 0 ? 0 : -1;
  e.name = d->d_name;
#if defined(DT_UNKNOWN)
  e.type = d->d_type;
#else
  e.type = 0;
#endif
  return 1;
}

bool FolderReader::finish(bool ok) {
  if (dir_ != nullptr) {
    const int saved = errno;
    ::closedir(dir_);
    dir_ = nullptr;
    errno = saved;
  }
  return ok;
}

}  // namespace folivane
