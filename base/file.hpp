#pragma once
// The one file layer every writer uses: writing a whole text to a descriptor, reading one up to
// a bound, creating folders, the parent of a path, and a temporary file beside its target that
// becomes the target only when committed (by an atomic replace or by a link that never
// replaces anything) and is removed on every other way out.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "base/signals.hpp"

namespace folivane {

// Writes all of `data`, resuming after interruptions and short writes. Error: a plain failure
// "WHAT: <reason>" naming the failed write.
Status writeAll(int fd, std::string_view data, std::string_view what);

// Writes `data` as the whole content of the file at `path`: created with `mode` (less the umask)
// or emptied first when it exists. A symbolic link at `path` is never followed. Errors:
// `throughLink` when a link is there; plain failures "open PATH: <reason>", "write PATH:
// <reason>", "close PATH: <reason>".
Status writeFile(const std::string& path, std::string_view data, mode_t mode,
                 const Error& throughLink);

// Appends what a descriptor holds to `out`, up to its end or until `out` holds `limit` bytes,
// resuming after interruptions. Returns 0, or the errno of a failed read (what came before it
// stays in `out`). A caller that sizes `out` ahead keeps the copying to one pass.
int readInto(int fd, std::string& out, std::size_t limit);

// Reads a descriptor to its end, but never more than `limit` bytes; a caller that passes its own
// maximum plus one can tell an oversized input by the length. Error: a plain failure
// "read WHAT: <reason>".
Result<std::string> readBounded(int fd, std::size_t limit, std::string_view what);

// The folder a path lives in: "." for a bare name, "/" for a name at the root.
std::string parentOf(std::string_view path);

// How a folder that `makeFolders` creates gets its permission bits.
enum class folderMode {
  lessUmask,  // the mode as the umask leaves it
  exactly,    // the mode whatever the umask
};

// Creates a folder and its missing parents with `mode`; folders that exist are left as they
// are. Error: a plain failure "create folder PATH: <reason>", also when something other than a
// folder is in the way.
Status makeFolders(std::string_view dir, mode_t mode, folderMode how);

// A temporary file created exclusively (mode exactly 0600, never through a link) in a folder,
// named by a prefix and a random suffix. Until it is committed, destroying it closes the file
// and then removes its name.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // How the file is made. With `remove`, an interrupt or termination signal
  // (SIGINT, SIGTERM, SIGHUP) arriving while the file exists removes its name before the process
  // ends as the signal would end it (a clean-up action of base/signals.hpp); the signals are held
  // back while the file is created, so there is no moment at which the file exists unguarded.
  enum class onInterrupt { keep, remove };

  // Errors: a plain failure "open PATH: <reason>" when the file cannot be made, or when no free
  // name was found.
  Status create(std::string_view folder, std::string_view prefix,
                onInterrupt interrupted = onInterrupt::keep);

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Gives the file the permissions of an ordinary new file of the user (0666 less the umask)
  // instead of 0600: for a file meant to be shared as any other the user makes, such as a
  // picture. Error: a plain failure "chmod PATH: <reason>".
  Status ordinaryPermissions();

  // Appends data. Every few MiB the kernel is asked to start writing back what arrived, so that
  // the final flush has little left to wait for (only a hint; its failure changes nothing).
  // Error: a plain failure "write PATH: <reason>".
  Status write(std::string_view data);

  // The commit: flushes the file to stable storage, closes it and renames it over `target`,
  // then flushes the folder so that the rename itself survives a crash (a failure of that last
  // step changes nothing the caller can act on). Errors: plain failures naming the step.
  Status replace(const std::string& target);

  // The commit that never replaces anything: flushes, closes and gives the file the second
  // name `target`; the temporary name then goes away. Errors: plain failures of the flush and
  // the close; `linkFailed` when `target` exists or the file system cannot link.
  Status link(const std::string& target, const Error& linkFailed);

 private:
  Status open(std::string_view folder, std::string_view prefix);
  Status flushAndClose();
  void forget();

  Fd fd_;
  std::string path_;
  CleanupAction guard_;  // made with onInterrupt::remove: removes the name on a signal
  off_t written_ = 0;    // bytes written so far
  off_t started_ = 0;    // bytes whose write-back has been started
};

// A private folder (mode 0700) with a random name, made under a parent folder; destroying it
// removes the folder and everything in it (links inside are removed, never followed).
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { (void)remove(); }

  // `parent` empty: $TMPDIR, else /tmp. Error: a plain failure "create folder PATH: <reason>".
  Status create(std::string_view parent, std::string_view prefix);

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Removes the folder now. Error: a plain failure "remove PATH: <reason>" (the name is then
  // forgotten all the same).
  Status remove();

 private:
  std::string path_;
};

}  // namespace folivane
