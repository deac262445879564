/*
 * Reads a tar archive as a stream, in pieces of whatever size they arrive, and hands its files to
 * a handler without holding their contents. A state machine moves from a 512-byte header to the
 * entry's data, then its padding, then the next header, until an all-zero block ends the archive.
 * Extended headers are gathered whole, and the path or size they give is held over for the next
 * ordinary entry. Links, special entries and names leading outside the bundle are refused before
 * the handler hears of them. Callers feed every piece in order, stop at the first error, and call
 * finish() last.
 */
#include "bundle/tar.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace folivane::bundle {

namespace {

constexpr std::size_t kBlock = 512;
// Larger sizes are refused, so that sums and paddings never overflow.
constexpr std::int64_t kMaxSize = std::int64_t{1} << 60;

Error invalid(std::string message) { return problem(kInvalidArchive, std::move(message), 1); }

Error unsafe(std::string message) { return problem(kUnsafeArchive, std::move(message), 1); }

Error tooLarge(std::string message) { return problem(kArchiveTooLarge, std::move(message), 1); }

// Bytes from the end of an entry's data to the next block boundary: 1300 leaves 276 in its last
// block, so 236 follow. An exact multiple of 512 has none.
std::int64_t padding(std::int64_t size) {
  const auto rest = size % static_cast<std::int64_t>(kBlock);
  return rest == 0 ? 0 : static_cast<std::int64_t>(kBlock) - rest;
}

// A numeric field: octal digits (spaces or NULs around them), or GNU's base-256 form with the
// high bit of the first byte set. -1 when it is neither or too large.
std::int64_t number(std::string_view field) {
  const auto first = static_cast<unsigned char>(field.empty() ? 0 : field[0]);
  if (first & 0x80) {
    if (first & 0x40) return -1;  // negative
    std::uint64_t n = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Testing before the shift keeps n from overflowing however long the field is; the test
      // after the loop catches the little that can still exceed kMaxSize.
      if (n > (static_cast<std::uint64_t>(kMaxSize) >> 8)) return -1;
      n = (n << 8) | static_cast<unsigned char>(field[i]);
    }
    return n > static_cast<std::uint64_t>(kMaxSize) ? -1 : static_cast<std::int64_t>(n);
  }
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  std::size_t j = i;
  while (j < field.size() && field[j] >= '0' && field[j] <= '7') ++j;
  for (std::size_t k = j; k < field.size(); ++k) {
    if (field[k] != ' ' && field[k] != '\0') return -1;
  }
  // A field of only spaces and NULs, or an empty one, reads as zero rather than as an error.
  if (j == i) return 0;
  std::uint64_t n = 0;
  const auto res = std::from_chars(field.data() + i, field.data() + j, n, 8);
  if (res.ec != std::errc() || n > static_cast<std::uint64_t>(kMaxSize)) return -1;
  return static_cast<std::int64_t>(n);
}

// A text field up to its first NUL.
std::string_view cString(std::string_view field) { return field.substr(0, field.find('\0')); }

// The sum covers the whole block with the checksum's own eight bytes counted as spaces, since it
// was computed before they were filled in. Some old tar writers added the bytes as signed values,
// so either sum is accepted; the two differ only when a byte is 0x80 or above.
bool checksumOk(const std::string& block) {
  const std::int64_t stored = number(std::string_view(block).substr(148, 8));
  if (stored < 0) return false;
  std::int64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= 148 && i < 156;
    unsignedSum += inField ? ' ' : static_cast<unsigned char>(block[i]);
    signedSum += inField ? ' ' : static_cast<signed char>(block[i]);
  }
  return stored == unsignedSum || stored == signedSum;
}

}  // namespace

// Compares whole segments, so "a/../b" is refused while "a..b" passes. An empty name passes too;
// header() decides whether the entry may have one.
Status TarReader::nameOk(const std::string& name) const {
  if (!name.empty() && name.front() == '/')
    return unsafe("The archive names a file outside the bundle: " + excerpt(name, 200));
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto segment = std::string_view(name).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "..")
      return unsafe("The archive names a file outside the bundle: " + excerpt(name, 200));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

// Each turn consumes what the current state can use, so a header, a file's data or the padding may
// be split across calls at any byte. The handler sees begin, then data in one or more pieces, then
// end; an empty file gets no data call.
Status TarReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case state::done:
        return {};  // what follows the end marker is the record's padding
      case state::header: {
        const std::size_t n = std::min(kBlock - block_.size(), bytes.size());
        block_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (block_.size() == kBlock) {
          if (auto read = header(); !read) return read;
          block_.clear();
        }
        break;
      }
      case state::data:
      case state::extended: {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(left_, static_cast<std::int64_t>(bytes.size())));
        const std::string_view piece = bytes.substr(0, n);
        bytes.remove_prefix(n);
        left_ -= static_cast<std::int64_t>(n);
        if (state_ == state::extended) {
          extendedText_.append(piece);
        } else if (inFile_ && n > 0) {
          if (auto taken = handler_.data(piece); !taken) return taken;
        }
        // The data states are entered only with left_ above zero, so this is reached once per
        // entry, on its last byte. Entries of size zero are finished in header() instead.
        if (left_ == 0) {
          if (state_ == state::extended) {
            if (auto read = extended(); !read) return read;
          } else if (inFile_) {
            inFile_ = false;
            if (auto ended = handler_.end(); !ended) return ended;
          }
          state_ = pad_ > 0 ? state::padding : state::header;
        }
        break;
      }
      case state::padding: {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(pad_, static_cast<std::int64_t>(bytes.size())));
        bytes.remove_prefix(n);
        pad_ -= static_cast<std::int64_t>(n);
        if (pad_ == 0) state_ = state::header;
        break;
      }
    }
  }
  return {};
}

// Interprets one full block and chooses the next state. Block_ must stay intact until this
// returns, because the fields are read as views into it; feed() clears it afterwards.
Status TarReader::header() {
  if (std::all_of(block_.begin(), block_.end(), [](char ch) { return ch == '\0'; })) {
    state_ = state::done;
    return {};
  }
  if (!checksumOk(block_)) return invalid("The archive has a damaged header");
  // Extended headers count as entries too, so a file preceded by a long-name header uses two. A
  // negative maxEntries_ turns the limit off.
  if (maxEntries_ >= 0 && ++entries_ > maxEntries_) {
    return tooLarge("The archive holds more than " + std::to_string(maxEntries_) +
                    " entries, more than a bundle within the limits has");
  }
  const std::string_view block(block_);
  std::int64_t size = number(block.substr(124, 12));
  if (size < 0) return invalid("The archive has an entry of unreadable size");
  const char type = block[156];
  std::string name(cString(block.substr(0, 100)));
  // Only the exact POSIX magic, with its NUL, makes the prefix field meaningful; GNU's older
  // format ends the magic with spaces and uses those bytes for other things.
  if (block.substr(257, 6) == std::string_view("ustar\0", 6)) {
    const auto prefix = cString(block.substr(345, 155));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }

  if (type == 'x' || type == 'g' || type == 'L') {
    if (size > kMaxTarExtended) {
      return tooLarge("The archive has an extended header longer than " +
                      std::to_string(kMaxTarExtended) + " bytes");
    }
    extendedKind_ = type;
    extendedText_.clear();
    left_ = size;
    pad_ = padding(size);
    state_ = size > 0 ? state::extended : state::header;
    if (size == 0) return extended();
    return {};
  }

  // Values held over from extended headers replace the header's own and are then reset, so they
  // apply to one entry only. An empty path or a size of -1 means nothing was held over.
  if (!nextPath_.empty()) name = std::move(nextPath_);
  if (nextSize_ >= 0) size = nextSize_;
  nextPath_.clear();
  nextSize_ = -1;
  const bool folder = type == '5';
  while (startsWith(name, "./")) name.erase(0, 2);
  if (folder) {
    while (!name.empty() && name.back() == '/') name.pop_back();
  }
  if (type == '1' || type == '2' || type == 'K') {
    return unsafe("The archive holds a link, which a bundle never does: " + excerpt(name, 200));
  }
  if (!(type == '0' || type == '\0' || type == '7' || folder)) {
    return unsafe("The archive holds an entry that is neither a file nor a folder: " +
                  excerpt(name, 200));
  }
  if (name.size() > kMaxTarName) {
    return tooLarge("The archive names an entry with more than " + std::to_string(kMaxTarName) +
                    " bytes: " + excerpt(name, 200));
  }
  if (auto ok = nameOk(name); !ok) return ok;
  // A folder may end up nameless, as "./" does once stripped, but a file needs a last segment to
  // be written under.
  if (!folder && (name.empty() || name.back() == '/'))
    return invalid("The archive has a file without a name");

  left_ = size;
  pad_ = padding(size);
  // Folders are never announced to the handler, and any data one carries is skipped through the
  // same states.
  inFile_ = !folder;
  if (inFile_) {
    if (auto begun = handler_.begin(name, size); !begun) return begun;
  }
  if (size > 0) {
    state_ = state::data;
    return {};
  }
  state_ = state::header;
  if (inFile_) {
    inFile_ = false;
    return handler_.end();
  }
  return {};
}

// Reads a pax header ("LEN key=value\n" records) or a GNU long name for the entry after it.
Status TarReader::extended() {
  const std::string text = std::move(extendedText_);
  extendedText_.clear();
  if (extendedKind_ == 'L') {
    nextPath_ = std::string(cString(text));
    return {};
  }
  std::string_view rest(text);
  // LEN counts the whole record, its own digits, the space and the newline included: in "12
  // path=a/b\n" the space is at 2, so the record is the 8 characters from 3. Requiring length
  // above space + 1 keeps that subtraction from wrapping around.
  while (!rest.empty()) {
    std::size_t length = 0;
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return invalid("The archive has a malformed pax header");
    const auto res = std::from_chars(rest.data(), rest.data() + space, length);
    if (res.ec != std::errc() || res.ptr != rest.data() + space || length <= space + 1 ||
        length > rest.size() || rest[length - 1] != '\n') {
      return invalid("The archive has a malformed pax header");
    }
    const std::string_view record = rest.substr(space + 1, length - space - 2);
    rest.remove_prefix(length);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return invalid("The archive has a malformed pax header");
    // Skipping comes after the format checks, so a malformed global header still fails the
    // archive.
    if (extendedKind_ != 'x') continue;  // global headers change nothing a bundle uses
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      nextPath_ = std::string(value);
    } else if (key == "size") {
      std::uint64_t n = 0;
      const auto got = std::from_chars(value.data(), value.data() + value.size(), n);
      if (got.ec != std::errc() || got.ptr != value.data() + value.size() || value.empty() ||
          n > static_cast<std::uint64_t>(kMaxSize)) {
        return invalid("The archive has a malformed pax header");
      }
      nextSize_ = static_cast<std::int64_t>(n);
    }
  }
  return {};
}

// Without this check an archive cut off exactly between two entries would look complete, since
// feed() reports no error for input that merely stops.
Status TarReader::finish() const {
  if (state_ != state::done) return invalid("The archive ended before its end marker");
  return {};
}

}  // namespace folivane::bundle
