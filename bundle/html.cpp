#include "bundle/html.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "bundle/policy.hpp"
#include "bundle/tags.hpp"
#include "bundle/unicode.hpp"

namespace folivane::bundle {

namespace {

constexpr std::size_t kTitleUnits = 8192;
constexpr std::string_view kPagePath = "index.html";

[[noreturn]] void patternFault(std::string_view text) {
  std::fprintf(stderr, "invalid built-in pattern %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

class pattern {
 public:
  explicit pattern(const char* text) : re_(text, RE2::Quiet) {
    if (!re_.ok()) patternFault(text);
  }
  const RE2& re() const { return re_; }
  // Whether the pattern matches anywhere in the text.
  bool in(std::string_view text) const { return RE2::PartialMatch(text, re_); }

 private:
  RE2 re_;
};

// The patterns that are searched for anywhere in the whole page, by index.
constexpr std::size_t kFetch = 0;
constexpr std::size_t kNetworkAPIs = 1;
constexpr std::size_t kForm = 2;
constexpr std::size_t kFrames = 3;
constexpr std::size_t kImport = 4;
constexpr std::size_t kStyleURL = 5;
constexpr std::size_t kAnywhereCount = 6;
using anywhereHits = std::bitset<kAnywhereCount>;

constexpr const char* kAnywhereTexts[kAnywhereCount] = {
    R"re((?i)\bfetch\s*\(\s*["'`](https?:)?//)re",
    R"re((?i)new\s+XMLHttpRequest|new\s+WebSocket\s*\(|navigator\.sendBeacon|new\s+EventSource)re",
    R"re((?i)<form\b)re",
    R"re((?i)<(iframe|frame|object|embed)\b)re",
    R"re((?i)@import\s+(?:url\()?["']?([^"')\s]+))re",
    R"re((?i)url\(\s*["']?(https?://[^"')\s]+))re",
};

// Answers for every whole-page pattern whether it matches anywhere, in one pass over the page.
// Should the engine run out of memory for the combined pass, each pattern is asked on its own.
class anywhereSet {
 public:
  anywhereSet() : set_(RE2::Options(RE2::Quiet), RE2::UNANCHORED) {
    for (std::size_t i = 0; i < kAnywhereCount; ++i) {
      if (set_.Add(kAnywhereTexts[i], nullptr) != static_cast<int>(i)) patternFault(kAnywhereTexts[i]);
    }
    if (!set_.Compile()) patternFault("(the whole-page patterns together)");
  }

  anywhereHits in(std::string_view text) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo error{};
    anywhereHits found;
    if (set_.Match(text, &hits, &error)) {
      for (const int i : hits) found.set(static_cast<std::size_t>(i));
    } else if (error.kind != RE2::Set::kNoError) {
      for (std::size_t i = 0; i < kAnywhereCount; ++i) found[i] = single_[i].in(text);
    }
    return found;
  }

 private:
  RE2::Set set_;
  pattern single_[kAnywhereCount] = {
      pattern(kAnywhereTexts[kFetch]),  pattern(kAnywhereTexts[kNetworkAPIs]),
      pattern(kAnywhereTexts[kForm]),   pattern(kAnywhereTexts[kFrames]),
      pattern(kAnywhereTexts[kImport]), pattern(kAnywhereTexts[kStyleURL]),
  };
};

struct patterns {
  pattern title{R"re((?i)<title[^>]*>[^<]+</title>)re"};
  pattern tag{R"re((?i)<([a-z][a-z0-9-]*)\b([^>]*)>)re"};
  pattern attribute{R"re((?i)(?:^|\s)(src|href|action|poster|data)\s*=\s*["']([^"']+)["'])re"};
  pattern import{kAnywhereTexts[kImport]};
  pattern styleURL{kAnywhereTexts[kStyleURL]};
  pattern plainHTTP{R"re((?i)^http://)re"};
  pattern https{R"re((?i)^https://)re"};
  pattern origin{R"re((?i)^https://[^/]+)re"};
  pattern xmlNamespace{R"re((?i)^http://www\.w3\.org/)re"};
  anywhereSet anywhere;
};

const patterns& compiled() {
  static const patterns all;
  return all;
}

// Calls `each(groups)` for every successive non-overlapping match, left to right; `groups` holds
// the whole match and then the capture groups.
// `needed`, when given, is a character that every match holds: the search stops once the rest
// of the text lacks it.
template <std::size_t Groups, class Each>
void forEachMatch(const RE2& re, std::string_view text, Each each, char needed = '\0') {
  re2::StringPiece groups[Groups + 1];
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         (needed == '\0' || text.find(needed, pos) != std::string_view::npos) &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, static_cast<int>(Groups + 1))) {
    each(groups);
    const auto end = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
    pos = groups[0].empty() ? end + 1 : end;
  }
}

// Calls `each(name, attributes)` for every match of the tag pattern, left to right. A match can
// only start at a "<" followed by a letter (or a non-ASCII byte, for the two non-ASCII forms of
// s and k that match a letter case-insensitively) and can only end at the first ">" after it,
// so each candidate is tried once, anchored at both ends; the groups are read off the match.
template <class Each>
void forEachTag(const RE2& tag, std::string_view page, Each each) {
  const re2::StringPiece whole(page.data(), page.size());
  std::size_t pos = 0;
  std::size_t end = 0;  // one past the first ">" after the current "<"; kept while still ahead
  while (pos < page.size()) {
    const void* lt = std::memchr(page.data() + pos, '<', page.size() - pos);
    if (lt == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lt) - page.data());
    const auto next = at + 1 < page.size() ? static_cast<unsigned char>(page[at + 1]) : 0u;
    if (!((next | 0x20u) >= 'a' && (next | 0x20u) <= 'z') && next < 0x80) {
      pos = at + 1;
      continue;
    }
    if (end <= at) {
      const void* gt = std::memchr(page.data() + at + 1, '>', page.size() - at - 1);
      if (gt == nullptr) return;  // no tag can end after here
      end = static_cast<std::size_t>(static_cast<const char*>(gt) - page.data()) + 1;
    }
    if (tag.Match(whole, at, end, RE2::ANCHOR_BOTH, nullptr, 0)) {
      const tagParts parts = splitTag(page.substr(at, end - at));
      each(parts.name, parts.attributes);
      pos = end;
    } else {
      pos = at + 1;
    }
  }
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// The bytes of the text that hold its first `units` UTF-16 code units. A character that would
// straddle the limit is left out: it cannot be part of a match that ends before it.
std::string_view utf16Prefix(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t width = decodeUtf8(text, next) >= 0x10000 ? 2u : 1u;
    if (used + width > units) break;
    used += width;
    pos = next;
  }
  return text.substr(0, pos);
}

issue warning(std::string_view code, std::string message) {
  return issue{std::string(code), std::string(kPagePath), std::move(message)};
}

// Classifies references one by one, in the order they are found, into `found`.
class referenceRules {
 public:
  referenceRules(const patterns& p, std::vector<issue>& found) : p_(p), found_(found) {}

  void check(std::string_view ref) {
    if (startsWith(ref, "//")) {
      found_.push_back(warning("protocol_relative_url",
                               "Protocol-relative URL " + std::string(ref) +
                                   " will be blocked unless the host is allowlisted."));
      return;
    }
    if (startsWith(ref, "/")) {
      found_.push_back(warning("root_relative_path",
                               "Root-relative path " + std::string(ref) +
                                   " is not served under access grants; use a relative path."));
      return;
    }
    // The three remaining patterns all begin with a case-insensitive h.
    if (ref.empty() || (ref.front() != 'h' && ref.front() != 'H')) return;
    if (p_.xmlNamespace.in(ref)) return;
    if (p_.plainHTTP.in(ref)) {
      found_.push_back(
          warning("insecure_url", std::string(ref) + " uses http; it will be upgraded or blocked."));
      return;
    }
    if (!p_.https.in(ref)) return;
    re2::StringPiece whole;
    if (!p_.origin.re().Match(ref, 0, ref.size(), RE2::ANCHOR_START, &whole, 1)) return;
    std::string origin = lowerEachChar(view(whole));
    if (allowedOrigin(origin) || reported_.count(origin) != 0) return;
    found_.push_back(warning("external_resource",
                             origin + " is not an allowlisted resource host; scripts, styles, "
                                      "images, fonts, and media from it will be blocked."));
    reported_.insert(std::move(origin));
  }

 private:
  const patterns& p_;
  std::vector<issue>& found_;
  std::set<std::string, std::less<>> reported_;
};

// Finds the references in page order: attribute values of tags, then imports, then style urls.
void checkReferences(const patterns& p, std::string_view page,
                     const anywhereHits& anywhere, referenceRules& rules) {
  forEachTag(p.tag.re(), page, [&](std::string_view name, std::string_view attributes) {
    const bool link = equalsIgnoreCase(name, "a") || equalsIgnoreCase(name, "area");
    forEachMatch<2>(
        p.attribute.re(), attributes,
        [&](const re2::StringPiece* attr) {
          if (link && equalsIgnoreCase(view(attr[1]), "href")) return;
          rules.check(view(attr[2]));
        },
        '=');
  });
  if (anywhere[kImport]) {
    forEachMatch<1>(p.import.re(), page,
                    [&](const re2::StringPiece* m) { rules.check(view(m[1])); });
  }
  if (anywhere[kStyleURL]) {
    forEachMatch<1>(p.styleURL.re(), page,
                    [&](const re2::StringPiece* m) { rules.check(view(m[1])); });
  }
}

// Whether the text is valid UTF-8; a long ASCII stretch is checked eight bytes at a time.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  return isValidUtf8(text.substr(i));
}

}  // namespace

std::vector<issue> analyzeHTML(std::string_view page) {
  const patterns& p = compiled();
  std::string repaired;
  if (!validUtf8(page)) {
    repaired = toValidUtf8(page);
    page = repaired;
  }
  std::vector<issue> found;
  if (!p.title.in(utf16Prefix(page, kTitleUnits))) {
    found.push_back(
        warning("missing_title", "No <title> in the first 8 KB; previews and tabs will show the URL."));
  }
  const anywhereHits anywhere = p.anywhere.in(page);
  referenceRules rules(p, found);
  checkReferences(p, page, anywhere, rules);
  if (anywhere[kFetch] || anywhere[kNetworkAPIs]) {
    found.push_back(warning("external_network",
                            "Network calls to other hosts are blocked; only bundled files can be "
                            "fetched."));
  }
  if (anywhere[kForm]) {
    found.push_back(warning(
        "form", "<form> submissions are blocked (form-action 'none'). Handle input with script instead."));
  }
  if (anywhere[kFrames]) {
    found.push_back(warning("nested_frame", "Nested frames, objects, and embeds are blocked."));
  }
  return found;
}

}  // namespace folivane::bundle
