#pragma once
// Collecting the files of a bundle from a local path, and opening or reading each collected file
// again with the guarantee that it is still the very file that was collected.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace folivane::bundle {

inline constexpr std::string_view kBundleRead = "bundle_read";
inline constexpr std::string_view kUnsafePath = "unsafe_path";
inline constexpr std::string_view kFileChanged = "file_changed";

// What was known about a file when it was collected; every later open is compared with it.
struct fileInfo {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  std::int64_t size = 0;
  timespec mtime{};  // full nanosecond precision
};

// One collected file.
struct localFile {
  std::string Rel;        // path below the bundle root with "/" separators; a lone file's name
  std::int64_t Size = 0;  // size in bytes when collected
  std::string Abs;        // absolute path used to open the file again
  fileInfo Info;
};

// How far a walk goes: records are kept for the first `keep` files only, the others are just
// counted (a folder far over the file limit costs no memory for them); `stop`, asked as the walk
// goes, ends it early.
struct walkBound {
  std::size_t keep = SIZE_MAX;
  std::function<bool()> stop;
};

// Lists the files of a bundle: the one regular file named by `path`, or every regular file below
// the folder `path` (entries whose names begin with ".", "node_modules" and "__MACOSX" are left
// out, symbolic links and special files are skipped, links are never followed), sorted by `Rel`
// byte by byte. Errors (exit 2): "bundle_read" when the path cannot be examined or a folder below
// it cannot be read, "unsafe_path" when the path is a symbolic link or a special file; a plain
// failure when the working folder is unknown, and "cancelled" (1) when `bound.stop` ended the
// walk. With `counted`, the number of files found (kept or not) is stored there.
Result<std::vector<localFile>> collectFiles(std::string_view path, const walkBound& bound = {},
                                            std::int64_t* counted = nullptr);

// An entry below a bundle folder that `collectFiles` leaves out, and why.
struct uncollected {
  enum class reason {
    hidden,       // its name begins with "." (a folder is not entered)
    skippedName,  // "node_modules" or "__MACOSX" (a folder is not entered)
    link,         // a symbolic link, never followed
    special,      // neither a regular file nor a folder
  };
  reason why = reason::hidden;
  bool folder = false;
};

// Every entry below the folder `root` that the collection leaves out, by its path below the root
// ("a/.env"), looking at no more than `limit` entries. Entries inside a left-out folder are not
// listed; links are never followed. Nothing for a root that is not a folder.
std::map<std::string, uncollected, std::less<>> listUncollected(std::string_view root,
                                                                std::size_t limit);

// Opens a collected file for reading, without following a link and without blocking, and checks
// that it is the same regular file with the same size and modification time. Errors (exit 2):
// "file_changed" when it vanished, became a link or changed; "bundle_read" when it cannot be
// opened.
Result<Fd> openLocal(const localFile& file);

// The bytes of a collected file, read through `openLocal` and never more than Size + 1 of them.
// Errors: those of `openLocal`; "file_changed" when the number of bytes differs from Size; a
// plain failure when reading fails after exactly Size bytes.
Result<std::string> readLocal(const localFile& file);

}  // namespace folivane::bundle
