#pragma once
// A tar archive read as it streams: bytes are fed in pieces of any size, and each regular file
// is handed on, its data piece by piece, without the archive ever being held whole. Only what a
// downloaded bundle may hold is accepted: regular files and folders whose names stay inside the
// bundle; the pax and GNU long-name headers that carry such names are read as the format needs.
// What one header may make the reader keep is bounded (a name, an extended header), and so is,
// when the caller says, the number of entries: an archive from elsewhere never makes it grow.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::bundle {

inline constexpr std::string_view kUnsafeArchive = "unsafe_archive";
inline constexpr std::string_view kInvalidArchive = "invalid_archive";
inline constexpr std::string_view kArchiveTooLarge = "archive_too_large";

// The longest name of an entry, in bytes, whichever header gives it: far beyond any served path
// of a bundle within the limits.
inline constexpr std::size_t kMaxTarName = 4096;
// The longest pax or GNU long-name header read: room for such a name and the records beside it.
inline constexpr std::int64_t kMaxTarExtended = 8192;

// What the reader calls; a failure returned by any of them stops the reading with that failure.
struct tarHandler {
  // A regular file begins: its name ("./" prefixes removed) and size.
  std::function<Status(const std::string& path, std::int64_t size)> begin;
  // The next piece of its data; the pieces of one file add up to its size.
  std::function<Status(std::string_view piece)> data;
  // The file's data is complete.
  std::function<Status()> end;
};

class TarReader {
 public:
  // `maxEntries`: the most headers the archive may hold, the extended headers counted with the
  // files and folders; negative: no bound.
  explicit TarReader(tarHandler handler, std::int64_t maxEntries = -1)
      : handler_(std::move(handler)), maxEntries_(maxEntries) {}

  // Reads the next bytes of the archive. Errors: "unsafe_archive" (1) for an entry named
  // outside the bundle (absolute, or with a ".." segment) or that is not a regular file or a
  // folder (symbolic and hard links, devices, pipes); "invalid_archive" (1) for a damaged
  // header, a bad checksum or size, or a malformed extended header; "archive_too_large" (1) for
  // a header past `maxEntries`, a name longer than kMaxTarName or an extended header longer than
  // kMaxTarExtended; and whatever the handler returns.
  Status feed(std::string_view bytes);

  // The archive has ended. Error: "invalid_archive" (1) when it stopped before its end marker
  // (in a header or in a file's data).
  Status finish() const;

 private:
  Status header();
  Status extended();
  Status nameOk(const std::string& name) const;

  enum class state { header, data, padding, extended, done };
  tarHandler handler_;
  std::int64_t maxEntries_;
  std::int64_t entries_ = 0;  // headers read so far, the end marker not counted
  state state_ = state::header;
  std::string block_;           // the part of a 512-byte block gathered so far
  std::int64_t left_ = 0;       // bytes of the current data or extended header still to come
  std::int64_t pad_ = 0;        // padding bytes after them
  char extendedKind_ = 0;       // 'x', 'g' or 'L' while an extended header is read
  std::string extendedText_;    // its text
  std::string nextPath_;        // a name given by a pax or GNU header for the next entry
  std::int64_t nextSize_ = -1;  // a size given by a pax header for the next entry
  bool inFile_ = false;         // the data belongs to a regular file handed on
};

}  // namespace folivane::bundle
