#pragma once
// The one unit that knows which system it runs on. Every call that Linux has and other POSIX
// systems lack (or spell differently) is made here: the Linux fast path, and beside it the POSIX
// form that macOS runs. A build with FOLIVANE_POSIX on uses only the POSIX forms on Linux too, so
// that the code other systems run is built and tested on this one (the one exception: the send
// queue of a socket, which POSIX cannot read).

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace folivane {

#if defined(__linux__) && !FOLIVANE_POSIX
inline constexpr bool kLinuxFastPaths = true;
#else
inline constexpr bool kLinuxFastPaths = false;
#endif

// The modification time of a file's status.
inline timespec modificationTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// A pipe whose two ends are closed on exec. 0 or -1 with errno, as pipe(2).
int pipeCloseOnExec(int fds[2]);
// A connected pair of local stream sockets, closed on exec; where the system can be told so, a
// write to one whose peer is gone fails with EPIPE instead of raising SIGPIPE (elsewhere the
// signal is ignored: main ignores SIGPIPE first thing).
int socketPairCloseOnExec(int fds[2]);
// A socket closed on exec, as socket(2).
int socketCloseOnExec(int domain, int type, int protocol);
// send(2) that never raises SIGPIPE where the system has a flag for it.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size);
// The bytes a connected socket has taken but the peer has not acknowledged; 0 where the system
// cannot tell. POSIX has no form of this: each system's own call is used in every build.
long unsentBytes(int fd);
// Asks the system to start writing `length` bytes from `offset` of a file to its disk now, so
// that a long write does not pile up unwritten pages; a hint only (nothing where the system has
// no such call): fsync is what makes the bytes durable.
void startWriteback(int fd, off_t offset, off_t length);
// Fills `size` bytes with randomness from the system. False with errno set on failure.
bool systemRandom(void* data, std::size_t size);

// In a child between fork and exec (async-signal-safe): closes every descriptor from `lowest`
// up.
void closeDescriptorsFrom(int lowest);
// From a signal handler (async-signal-safe): removes the folder `path` and everything below it,
// as far as it can.
void removeTreeFromHandler(const char* path);

// One entry of a folder listing: its name (valid until the next call) and its d_type (DT_UNKNOWN
// when the file system does not tell).
struct folderEntry {
  const char* name;
  unsigned char type;
};

// Reads the entries of an open folder (the descriptor stays open and owned by the caller), "."
// and ".." included, with a buffer kept between calls.
class FolderReader {
 public:
  FolderReader() = default;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  FolderReader(FolderReader&&) = default;
  FolderReader& operator=(FolderReader&&) = default;
  ~FolderReader() = default;

  // Calls `each(entry)` for every entry; false when the folder cannot be read (errno set), or
  // when `each` returned false.
  template <class Each>
  bool read(int dirfd, Each&& each) {
    if (!start(dirfd)) return false;
    for (;;) {
      folderEntry e{};
      const int got = next(e);
      if (got < 0) return finish(false);
      if (got == 0) return finish(true);
      if (!each(e)) return finish(false);
    }
  }

 private:
  bool start(int dirfd);
  int next(folderEntry& e);  // 1: an entry, 0: the end, -1: a failure
  bool finish(bool ok);

  std::vector<std::uint64_t> buffer_;  // the Linux path's raw listing, 8-byte aligned
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  int dirfd_ = -1;
  DIR* dir_ = nullptr;  // the POSIX path's stream over a copy of the descriptor
};

}  // namespace folivane
