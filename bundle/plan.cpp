#include "bundle/plan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "bundle/policy.hpp"
#include "bundle/unicode.hpp"

namespace folivane::bundle {

namespace {

constexpr std::size_t kMaxSegmentUnits = 200;
constexpr std::string_view kEntry = "index.html";

// What a byte of a path is to the path rules.
constexpr unsigned kControl = 1;
constexpr unsigned kRefusedChar = 2;
constexpr unsigned kSlash = 4;
constexpr auto kByteKinds = [] {
  std::array<unsigned char, 256> kinds{};
  for (unsigned b = 0; b < 0x20; ++b) kinds[b] = kControl;
  kinds[0x7F] = kControl;
  for (const char ch : std::string_view("<>:\"|?*"))
    kinds[static_cast<unsigned char>(ch)] = kRefusedChar;
  kinds['/'] = kSlash;
  return kinds;
}();

normalized refused(std::string reason) { return normalized{{}, std::move(reason)}; }

// The reason a segment is refused, or empty.
std::string_view segmentFault(std::string_view segment) {
  if (segment.empty()) return "empty path segment";
  if (segment == "." || segment == "..") return "path traversal segments are not allowed";
  // Each byte is at least one UTF-16 unit only for the short cases; count exactly when needed.
  if (segment.size() > kMaxSegmentUnits && utf16Length(segment) > kMaxSegmentUnits) {
    return "path segment longer than 200 characters";
  }
  if (segment.back() == ' ' || segment.back() == '.') {
    return "path segment may not end with a space or dot";
  }
  return {};
}

// The text after the last "." anywhere in the path, lower-cased character by character.
std::string extensionOf(std::string_view served) {
  const std::size_t dot = served.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lowerEachChar(served.substr(dot + 1));
}

bool plainAscii(std::string_view s) {
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// A served path's key compared ignoring ASCII letter case. A stored key is either a served path of
// plain ASCII (whose full lower-case form is its ASCII lower-case form) or the full lower-case
// form of any other path (which holds no upper-case ASCII letter), so comparing this way is
// comparing full lower-case forms.
// Equal keys must hash alike; setting the bit that tells ASCII upper from lower case for every
// byte does that (it merges a few other pairs too, which only costs an extra comparison).
// Eight bytes are mixed in at a time.
constexpr std::uint64_t kCaseBits = 0x2020202020202020u;
std::uint64_t foldedHash(std::string_view s) {
  const auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ (word | kCaseBits)) * 0x9E3779B97F4A7C15u;
    return h ^ (h >> 29);
  };
  std::uint64_t h = s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    h = mix(h, word);
  }
  if (i < s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, s.size() - i);
    h = mix(h, word);
  }
  return h ^ (h >> 32);
}

// The keys of the served paths seen so far, in an open-addressing table (no allocation per key).
// Keys of planned ASCII paths are views of the plan's own copy of the path, so a bundle of many
// files does not hold a lower-cased copy of each.
class SeenKeys {
 public:
  explicit SeenKeys(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected + expected / 2) capacity *= 2;
    slots_.resize(capacity);
  }

  bool has(std::string_view key, std::uint64_t hash) const {
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const slot& s = slots_[i];
      if (s.key.data() == nullptr) return false;
      if (s.hash == hash && equalsIgnoreCase(s.key, key)) return true;
    }
  }
  // Keeps a key that lives in storage that outlasts this set and never changes meanwhile.
  void keepView(std::string_view key, std::uint64_t hash) {
    if ((count_ + 1) * 3 > slots_.size() * 2) grow();
    place(slots_, slot{hash, key.data() == nullptr ? std::string_view("", 0) : key});
    ++count_;
  }
  void keepCopy(std::string key, std::uint64_t hash) {
    keepView(owned_.emplace_back(std::move(key)), hash);
  }

 private:
  struct slot {
    std::uint64_t hash = 0;
    std::string_view key;  // a null data pointer marks a free slot
  };

  static void place(std::vector<slot>& slots, const slot& s) {
    std::size_t i = s.hash & (slots.size() - 1);
    while (slots[i].key.data() != nullptr) i = (i + 1) & (slots.size() - 1);
    slots[i] = s;
  }

  void grow() {
    std::vector<slot> bigger(slots_.size() * 2);
    for (const slot& s : slots_) {
      if (s.key.data() != nullptr) place(bigger, s);
    }
    slots_.swap(bigger);
  }

  std::vector<slot> slots_;
  std::size_t count_ = 0;
  std::deque<std::string> owned_;
};

// The content type of an extension, with the last answer kept: most files of a bundle share a
// few extensions.
class TypeLookup {
 public:
  std::string_view of(const std::string& extension) {
    if (!known_ || extension != extension_) {
      extension_ = extension;
      type_ = contentType(extension);
      known_ = true;
    }
    return type_;
  }

 private:
  bool known_ = false;
  std::string extension_;
  std::string_view type_;
};

issue wholeBundle(std::string_view code, std::string message) {
  return issue{std::string(code), std::nullopt, std::move(message)};
}

issue about(std::string_view code, std::string path, std::string message) {
  return issue{std::string(code), std::move(path), std::move(message)};
}

// Steps every file through the path, collision, type and size rules, in list order. The keys
// die with this function, before the caller renames the entry page: some are views of `Paths`.
void planFiles(const std::vector<localFile>& files, std::int64_t maxFileBytes, bundlePlan& plan,
               std::vector<std::string>& candidates) {
  SeenKeys seen(files.size());
  TypeLookup types;
  for (const localFile& file : files) {
    normalized served = normalizePath(file.Rel);
    if (!served.reason.empty()) {
      plan.Errors.push_back(about("invalid_path", file.Rel, std::move(served.reason)));
      continue;
    }
    const bool ascii = plainAscii(served.path);
    std::string lowered = ascii ? std::string() : fullLower(served.path);
    const std::uint64_t hash =
        foldedHash(ascii ? std::string_view(served.path) : std::string_view(lowered));
    if (seen.has(ascii ? std::string_view(served.path) : std::string_view(lowered), hash)) {
      plan.Errors.push_back(
          about("duplicate_path", served.path,
                "Two files map to the same path (paths are compared case-insensitively)."));
      continue;
    }
    const std::string extension = extensionOf(served.path);
    if (types.of(extension).empty()) {
      seen.keepCopy(ascii ? served.path : std::move(lowered), hash);
      plan.Errors.push_back(
          about("unsupported_type", served.path, "File extension is not on the allowlist."));
      continue;
    }
    if (file.Size > maxFileBytes) {
      plan.Errors.push_back(about("file_too_large", served.path,
                                  "File is " + std::to_string(file.Size) +
                                      " bytes; the per-file limit is " +
                                      std::to_string(maxFileBytes) + "."));
    }
    plan.Bytes += file.Size;
    if (served.path.find('/') == std::string::npos && (extension == "html" || extension == "htm")) {
      candidates.push_back(served.path);
    }
    // Collected lists come sorted by Rel, so the end is the right place to insert.
    const auto stored = plan.Paths.emplace_hint(plan.Paths.end(), file.Rel, std::move(served.path));
    if (ascii) {
      seen.keepView(stored->second, hash);
    } else {
      seen.keepCopy(std::move(lowered), hash);
    }
  }
}

}  // namespace

normalized normalizePath(std::string_view rel) {
  std::string p(rel);
  bool ascii = true;
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
    ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  }
  if (!ascii) p = toNFC(p);
  std::size_t skip = 0;
  while (p.compare(skip, 2, "./") == 0) skip += 2;
  p.erase(0, skip);
  if (p.empty() || p == ".") return refused("empty path");
  if (p.front() == '/') return refused("absolute paths are not allowed");
  // One pass over the bytes (those of multi-byte sequences are all 0x80 or above, so testing a
  // byte tests a character): control and refused characters anywhere, and the first segment that
  // breaks a segment rule. They are reported in that order.
  unsigned seenKinds = 0;
  std::string_view badSegment;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const unsigned kind = kByteKinds[static_cast<unsigned char>(p[i])];
    seenKinds |= kind;
    if (kind == kSlash && badSegment.empty()) {
      badSegment = segmentFault(std::string_view(p).substr(start, i - start));
    }
    if (kind == kSlash) start = i + 1;
  }
  if (badSegment.empty()) badSegment = segmentFault(std::string_view(p).substr(start));
  const bool control = (seenKinds & kControl) != 0;
  const bool refusedChar = (seenKinds & kRefusedChar) != 0;
  if (control) return refused("control characters in path");
  if (refusedChar) return refused("characters < > : \" | ? * are not allowed in paths");
  if (!badSegment.empty()) return refused(std::string(badSegment));
  return normalized{std::move(p), {}};
}

bundlePlan planBundle(const std::vector<localFile>& files, std::int64_t maxFiles,
                      std::int64_t maxFileBytes, std::int64_t maxBundleBytes,
                      std::int64_t counted) {
  bundlePlan plan;
  std::vector<std::string> candidates;
  const auto count = std::max(static_cast<std::int64_t>(files.size()), counted);
  if (files.empty())
    plan.Errors.push_back(wholeBundle("empty_bundle", "The bundle contains no files."));
  if (count > maxFiles) {
    plan.Errors.push_back(wholeBundle("too_many_files", "The bundle has " + std::to_string(count) +
                                                            " files; the limit is " +
                                                            std::to_string(maxFiles) + "."));
  }
  planFiles(files, maxFileBytes, plan, candidates);
  if (plan.Bytes > maxBundleBytes) {
    plan.Errors.push_back(wholeBundle(
        "bundle_too_large", "Bundle is " + std::to_string(plan.Bytes) + " bytes; the limit is " +
                                std::to_string(maxBundleBytes) + "."));
  }
  bool exact = false;
  for (const std::string& candidate : candidates) exact = exact || candidate == kEntry;
  if (exact) {
    plan.Entry = kEntry;
  } else if (candidates.size() == 1) {
    const std::string& candidate = candidates.front();
    plan.Entry = kEntry;
    for (auto& [rel, served] : plan.Paths) {
      if (served == candidate) served = kEntry;
    }
    plan.Warnings.push_back(
        about("entry_renamed", candidate, candidate + " is served as index.html."));
  } else if (count > static_cast<std::int64_t>(files.size())) {
    // Only the first files were kept: which page is the entry cannot be told.
  } else if (candidates.empty() && !files.empty()) {
    plan.Errors.push_back(wholeBundle(
        "missing_entry", "The bundle needs index.html at its root (or exactly one .html file)."));
  } else if (candidates.size() >= 2) {
    plan.Errors.push_back(wholeBundle(
        "ambiguous_entry", "Several HTML files at the root but no index.html; add index.html."));
  }
  return plan;
}

bool limitIssue(const issue& finding) {
  return finding.Code == "too_many_files" || finding.Code == "file_too_large" ||
         finding.Code == "bundle_too_large";
}

std::string_view servedType(std::string_view served) { return contentType(extensionOf(served)); }

std::map<std::string, const issue*, std::less<>> refusals(const std::vector<localFile>& files,
                                                          const bundlePlan& plan) {
  // A refused file's error names the path it would be served under, or for a refused name the
  // collected path itself.
  std::multimap<std::string_view, const issue*> byPath;
  for (const issue& e : plan.Errors) {
    if (e.Path &&
        (e.Code == "invalid_path" || e.Code == "duplicate_path" || e.Code == "unsupported_type")) {
      byPath.emplace(*e.Path, &e);
    }
  }
  std::map<std::string, const issue*, std::less<>> out;
  if (byPath.empty()) return out;
  for (const localFile& file : files) {
    if (plan.Paths.count(file.Rel) > 0) continue;
    const normalized n = normalizePath(file.Rel);
    const bool badName = !n.reason.empty();
    const auto [first, last] = byPath.equal_range(badName ? std::string_view(file.Rel) : n.path);
    for (auto it = first; it != last; ++it) {
      if ((it->second->Code == "invalid_path") == badName) {
        out.emplace(file.Rel, it->second);
        break;
      }
    }
  }
  return out;
}

json::Value issueJson(const issue& finding) { return issueJson(issue(finding)); }

json::Value issueJson(issue&& finding) {
  json::Fields record;
  record.reserve(3);
  record.emplace_back("code", json::Value(std::move(finding.Code)));
  record.emplace_back("path",
                      finding.Path ? json::Value(std::move(*finding.Path)) : json::Value(nullptr));
  record.emplace_back("message", json::Value(std::move(finding.Message)));
  return json::Value(std::move(record));
}

}  // namespace folivane::bundle
