#include "bundle/html.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "bundle/policy.hpp"
#include "bundle/scan.hpp"
#include "bundle/tags.hpp"
#include "bundle/unicode.hpp"

namespace folivane::bundle {

namespace {

constexpr std::size_t kTitleUnits = 8192;
constexpr std::string_view kPagePath = "index.html";
using scan::kNone;

[[noreturn]] void patternFault(std::string_view text) {
  std::fprintf(stderr, "invalid built-in pattern %.*s\n", static_cast<int>(text.size()),
               text.data());
  std::abort();
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

class Pattern {
 public:
  explicit Pattern(const char* text) : re_(text, RE2::Quiet) {
    if (!re_.ok()) patternFault(text);
  }
  const RE2& re() const { return re_; }
  // Whether the pattern matches anywhere in the text.
  bool in(std::string_view text) const { return RE2::PartialMatch(text, re_); }
  // Whether a match of the pattern begins at `begin` and lies within [begin, end) of the page;
  // the bytes around that span still count for "\b". On success `groups` (when given) holds the
  // whole match and then `count - 1` capture groups.
  bool at(std::string_view page, std::size_t begin, std::size_t end,
          re2::StringPiece* groups = nullptr, int count = 0) const {
    const re2::StringPiece whole(page.data(), page.size());
    return re_.Match(whole, begin, end, RE2::ANCHOR_START, groups, count);
  }

 private:
  RE2 re_;
};

struct patterns {
  Pattern title{R"re((?i)<title[^>]*>[^<]+</title>)re"};
  Pattern tag{R"re((?i)<([a-z][a-z0-9-]*)\b([^>]*)>)re"};
  Pattern attribute{R"re((?i)(?:^|\s)(src|href|action|poster|data)\s*=\s*["']([^"']+)["'])re"};
  Pattern import{R"re((?i)@import\s+(?:url\()?["']?([^"')\s]+))re"};
  Pattern styleURL{R"re((?i)url\(\s*["']?(https?://[^"')\s]+))re"};
  Pattern plainHTTP{R"re((?i)^http://)re"};
  Pattern https{R"re((?i)^https://)re"};
  Pattern origin{R"re((?i)^https://[^/]+)re"};
  Pattern xmlNamespace{R"re((?i)^http://www\.w3\.org/)re"};
  Pattern fetch{R"re((?i)\bfetch\s*\(\s*["'`](https?:)?//)re"};
  Pattern networkAPIs{
      R"re((?i)new\s+XMLHttpRequest|new\s+WebSocket\s*\(|navigator\.sendBeacon|new\s+EventSource)re"};
  Pattern form{R"re((?i)<form\b)re"};
  Pattern frames{R"re((?i)<(iframe|frame|object|embed)\b)re"};
};

const patterns& compiled() {
  static const patterns all;
  return all;
}

// Calls `each(groups)` for every successive non-overlapping match in the text, left to right;
// `groups` holds the whole match and then the capture groups.
template <std::size_t Groups, class Each>
void forEachMatch(const RE2& re, std::string_view text, Each each) {
  re2::StringPiece groups[Groups + 1];
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, static_cast<int>(Groups + 1))) {
    each(groups);
    const auto end = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
    pos = groups[0].empty() ? end + 1 : end;
  }
}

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

// The page as text: itself when it is valid UTF-8, otherwise a copy in `repaired` with every
// invalid byte replaced by U+FFFD.
std::string_view pageText(std::string_view page, std::string& repaired) {
  if (isValidUtf8(page)) return page;
  repaired = toValidUtf8(page);
  return repaired;
}

issue warning(std::string_view code, std::string message) {
  return issue{std::string(code), std::string(kPagePath), std::move(message)};
}

void checkTitle(const patterns& p, std::string_view page, std::vector<issue>& found) {
  if (!p.title.in(utf16Prefix(page, kTitleUnits))) {
    found.push_back(warning("missing_title",
                            "No <title> in the first 8 KB; previews and tabs will show the URL."));
  }
}

// Classifies references one by one, in the order they are found, into `found`.
class ReferenceRules {
 public:
  ReferenceRules(const patterns& p, std::vector<issue>& found) : p_(p), found_(found) {}

  void check(std::string_view ref) {
    if (ref.size() >= 2 && ref[0] == '/' && ref[1] == '/') {
      found_.push_back(
          warning("protocol_relative_url", "Protocol-relative URL " + std::string(ref) +
                                               " will be blocked unless the host is allowlisted."));
      return;
    }
    if (!ref.empty() && ref[0] == '/') {
      found_.push_back(warning("root_relative_path",
                               "Root-relative path " + std::string(ref) +
                                   " is not served under access grants; use a relative path."));
      return;
    }
    // The three remaining patterns all begin with a case-insensitive h.
    if (ref.empty() || (ref.front() != 'h' && ref.front() != 'H')) return;
    if (p_.xmlNamespace.in(ref)) return;
    if (p_.plainHTTP.in(ref)) {
      found_.push_back(warning("insecure_url",
                               std::string(ref) + " uses http; it will be upgraded or blocked."));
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

// Whether the page calls the network, holds a form or nests a frame.
struct pageFlags {
  bool network = false;
  bool form = false;
  bool frames = false;
};

void addFlagWarnings(const pageFlags& flags, std::vector<issue>& found) {
  if (flags.network) {
    found.push_back(warning("external_network",
                            "Network calls to other hosts are blocked; only bundled files can be "
                            "fetched."));
  }
  if (flags.form) {
    found.push_back(warning(
        "form",
        "<form> submissions are blocked (form-action 'none'). Handle input with script instead."));
  }
  if (flags.frames) {
    found.push_back(warning("nested_frame", "Nested frames, objects, and embeds are blocked."));
  }
}

// ---- The fast scan ------------------------------------------------------------------------

using scan::letter;
using scan::space;
using scan::wordByte;

bool quote(unsigned char b) { return b == '"' || b == '\''; }

// Whether the text at `at` spells `word` in any ASCII letter case. `word` is in lower case; for
// the words asked about here (no s, no k) those are all the forms a case-insensitive pattern
// takes.
bool spells(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    const auto c = static_cast<unsigned char>(word[i]);
    if (b != c && !(letter(c) && (b | 0x20u) == c)) return false;
  }
  return true;
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && space(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// Whether a "\b" falls right after `at` - 1, where the byte before is a word character.
bool boundaryAfterWord(std::string_view text, std::size_t at) {
  return at >= text.size() || !wordByte(static_cast<unsigned char>(text[at]));
}

// Calls `each(at)` for every position of the byte `c`, left to right, while it returns true.
template <class Each>
void eachByte(std::string_view text, char c, Each each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, c, text.size() - pos);
    if (hit == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (!each(at)) return;
    pos = at + 1;
  }
}

// Calls `each(at)` for every position holding n or N followed by one of e, E, a, A (where "new"
// and "navigator" can begin), left to right, while it returns true.
template <class Each>
void eachNewOrNavigator(std::string_view text, Each each) {
  const std::size_t size = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i n = _mm_set1_epi8('n');
  const __m128i e = _mm_set1_epi8('e');
  const __m128i a = _mm_set1_epi8('a');
  for (; i + 17 <= size; i += 16) {
    const __m128i here =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), caseBit);
    const __m128i after = _mm_or_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1)), caseBit);
    const __m128i hits = _mm_and_si128(
        _mm_cmpeq_epi8(here, n), _mm_or_si128(_mm_cmpeq_epi8(after, e), _mm_cmpeq_epi8(after, a)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask != 0) {
      if (!each(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + 1 < size; ++i) {
    const unsigned next = static_cast<unsigned char>(text[i + 1]) | 0x20u;
    if ((static_cast<unsigned char>(text[i]) | 0x20u) == 'n' && (next == 'e' || next == 'a')) {
      if (!each(i)) return;
    }
  }
}

// The first position at or after a given one whose byte ends an address in an import or a
// style url (a quote, ")" or white space), or the text's size. The positions asked about never
// go down, so the answer is remembered: a long stretch is scanned once, however many times
// candidates inside it ask.
class AddressEnd {
 public:
  explicit AddressEnd(std::string_view text) : text_(text) {}

  std::size_t from(std::size_t pos) {
    if (asked_ != kNone && asked_ <= pos && at_ >= pos) return at_;
    asked_ = pos;
    at_ = pos;
    while (at_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[at_]);
      if (quote(b) || b == ')' || space(b)) break;
      ++at_;
    }
    return at_;
  }

 private:
  std::string_view text_;
  std::size_t asked_ = kNone;
  std::size_t at_ = 0;
};

// One pass over the page per literal that the patterns need, each finding the references or the
// flags of its patterns in page order.
class PageScan {
 public:
  PageScan(const patterns& p, std::string_view page, ReferenceRules& rules, pageFlags& flags)
      : p_(p), page_(page), rules_(rules), flags_(flags) {}

  // Every "<": start tags (with the references in their attributes), forms and frames. A tag
  // runs from its "<" to the first ">" after it, so the search for that ">" also visits the
  // "<" inside it; the search for the next tag resumes after it.
  void angles() {
    std::size_t at = scan::findByte(page_, 0, '<');
    while (at != kNone) {
      formOrFrameAt(at);
      const std::size_t nameEnd = tagNameEnd(page_, at);
      if (nameEnd == 0) {
        at = scan::findByte(page_, at + 1, '<');
        continue;
      }
      std::size_t close = scan::findEither(page_, nameEnd, '<', '>');
      while (close != kNone && page_[close] == '<') {
        formOrFrameAt(close);
        close = scan::findEither(page_, close + 1, '<', '>');
      }
      if (close == kNone) return;  // no ">" follows: no tag anywhere after, every "<" seen
      attributes(page_.substr(at + 1, nameEnd - at - 1), page_.substr(nameEnd, close - nameEnd));
      at = scan::findByte(page_, close + 1, '<');
    }
  }

  // Every "@": imports.
  void imports() {
    std::size_t matchEnd = 0;
    AddressEnd stop(page_);
    re2::StringPiece groups[2];
    eachByte(page_, '@', [&](std::size_t at) {
      if (at < matchEnd || !spells(page_, at + 1, "import") || at + 7 >= page_.size() ||
          !space(static_cast<unsigned char>(page_[at + 7]))) {
        return true;
      }
      // White space, at most "url(" and a quote, then the address up to the first byte that
      // ends it.
      const std::size_t after = skipSpace(page_, at + 7);
      const std::size_t end = stop.from(std::min(page_.size(), after + 5));
      if (p_.import.at(page_, at, end, groups, 2)) {
        rules_.check(view(groups[1]));
        matchEnd = endOf(groups[0]);
      }
      return true;
    });
  }

  // Every "(": style urls, and fetch calls.
  void parentheses() {
    std::size_t matchEnd = 0;
    AddressEnd stop(page_);
    re2::StringPiece groups[2];
    eachByte(page_, '(', [&](std::size_t at) {
      if (at >= 3 && at - 3 >= matchEnd && spells(page_, at - 3, "url")) {
        // White space, at most a quote, then "http" and the address up to the first byte that
        // ends it.
        std::size_t address = skipSpace(page_, at + 1);
        if (address < page_.size() && quote(static_cast<unsigned char>(page_[address]))) ++address;
        if (spells(page_, address, "http") && sOrColonAt(address + 4) &&
            p_.styleURL.at(page_, at - 3, stop.from(address), groups, 2)) {
          rules_.check(view(groups[1]));
          matchEnd = endOf(groups[0]);
        }
      }
      if (!flags_.network) flags_.network = fetchBefore(at);
      return true;
    });
  }

  // Every n or N that may begin "new" or "navigator": the network APIs.
  void networkAPIs() {
    if (flags_.network) return;
    const std::size_t size = page_.size();
    eachNewOrNavigator(page_, [&](std::size_t at) {
      if (spells(page_, at, "new") && at + 3 < size &&
          space(static_cast<unsigned char>(page_[at + 3]))) {
        // White space, then XMLHttpRequest, WebSocket or EventSource: the longest takes 15
        // bytes (with U+017F for its s), and WebSocket is followed by white space and "(".
        const std::size_t name = skipSpace(page_, at + 3);
        if (name >= size) return true;
        const unsigned first = static_cast<unsigned char>(page_[name]) | 0x20u;
        if (first != 'x' && first != 'w' && first != 'e') return true;
        const std::size_t end = std::min(size, skipSpace(page_, std::min(size, name + 15)) + 1);
        flags_.network = p_.networkAPIs.at(page_, at, end);
      } else if (spells(page_, at, "navigator.") && (sAt(at + 10))) {
        // "sendBeacon": 11 bytes at most, with U+017F for its s.
        flags_.network = p_.networkAPIs.at(page_, at, std::min(size, at + 10 + 11));
      }
      return !flags_.network;
    });
  }

 private:
  std::size_t endOf(const re2::StringPiece& match) const {
    return static_cast<std::size_t>(match.data() + match.size() - page_.data());
  }

  // Whether an s, in either case or as U+017F, is at `at`.
  bool sAt(std::size_t at) const {
    if (at >= page_.size()) return false;
    const auto b = static_cast<unsigned char>(page_[at]);
    return (b | 0x20u) == 's' || (b == 0xC5 && at + 1 < page_.size() &&
                                  static_cast<unsigned char>(page_[at + 1]) == 0xBF);
  }

  // Whether what follows "http" at `at` can continue a scheme: ":" or an s.
  bool sOrColonAt(std::size_t at) const {
    return sAt(at) || (at < page_.size() && page_[at] == ':');
  }

  // Checks a "<" for the form and frame patterns, until each has been found once.
  void formOrFrameAt(std::size_t at) {
    if (at + 1 >= page_.size()) return;
    const unsigned next = static_cast<unsigned char>(page_[at + 1]) | 0x20u;
    // Most tags are none of these: settle them before anything else, with one test.
    constexpr std::uint32_t kFirstLetters =
        (1u << ('f' - 'a')) | (1u << ('i' - 'a')) | (1u << ('o' - 'a')) | (1u << ('e' - 'a'));
    if (next - 'a' > 'z' - 'a' || ((kFirstLetters >> (next - 'a')) & 1u) == 0 ||
        (flags_.form && flags_.frames)) {
      return;
    }
    std::string_view name;
    switch (next) {
      case 'f':
        if (!flags_.form && spells(page_, at + 1, "form") && boundaryAfterWord(page_, at + 5)) {
          flags_.form = p_.form.at(page_, at, at + 5);
          return;
        }
        name = "frame";
        break;
      case 'i':
        name = "iframe";
        break;
      case 'o':
        name = "object";
        break;
      case 'e':
        name = "embed";
        break;
      default:
        return;
    }
    const std::size_t end = at + 1 + name.size();
    if (!flags_.frames && spells(page_, at + 1, name) && boundaryAfterWord(page_, end)) {
      flags_.frames = p_.frames.at(page_, at, end);
    }
  }

  // Whether a fetch call of an absolute or protocol-relative address ends at the "(" at `at`.
  bool fetchBefore(std::size_t at) const {
    std::size_t word = at;
    while (word > 0 && space(static_cast<unsigned char>(page_[word - 1]))) --word;
    if (word < 5 || !spells(page_, word - 5, "fetch")) return false;
    const std::size_t begin = word - 5;
    if (begin > 0 && wordByte(static_cast<unsigned char>(page_[begin - 1]))) return false;
    const std::size_t open = skipSpace(page_, at + 1);
    if (open + 1 >= page_.size() ||
        (!quote(static_cast<unsigned char>(page_[open])) && page_[open] != '`')) {
      return false;
    }
    // Then "//", or "http" and the rest of its scheme.
    const unsigned next = static_cast<unsigned char>(page_[open + 1]);
    if (next != '/' && (next | 0x20u) != 'h') return false;
    // At most "https:" (7 bytes with U+017F for its s) and "//".
    return p_.fetch.at(page_, begin, std::min(page_.size(), open + 1 + 9));
  }

  void attributes(std::string_view name, std::string_view text) {
    const bool link =
        (name.size() == 1 && spells(name, 0, "a")) || (name.size() == 4 && spells(name, 0, "area"));
    AttributeScan attrs(text);
    attributeMatch found;
    while (attrs.next(found)) {
      if (link && found.name.size() == 4 && spells(found.name, 0, "href")) continue;
      rules_.check(found.value);
    }
  }

  const patterns& p_;
  std::string_view page_;
  ReferenceRules& rules_;
  pageFlags& flags_;
};

// The analysis around a way of finding the references and flags: the page as text, its title,
// then `find(p, page, rules, flags)`, then the flag warnings.
template <class Find>
std::vector<issue> analyzeWith(std::string_view page, Find find) {
  const patterns& p = compiled();
  std::string repaired;
  page = pageText(page, repaired);
  std::vector<issue> found;
  checkTitle(p, page, found);
  ReferenceRules rules(p, found);
  pageFlags flags;
  find(p, page, rules, flags);
  addFlagWarnings(flags, found);
  return found;
}

}  // namespace

std::vector<issue> analyzeHTML(std::string_view page) {
  return analyzeWith(
      page, [](const patterns& p, std::string_view text, ReferenceRules& rules, pageFlags& flags) {
        PageScan scan(p, text, rules, flags);
        scan.angles();
        scan.imports();
        scan.parentheses();
        scan.networkAPIs();
      });
}

std::vector<issue> analyzeHTMLWholePage(std::string_view page) {
  return analyzeWith(
      page, [](const patterns& p, std::string_view text, ReferenceRules& rules, pageFlags& flags) {
        forEachMatch<2>(p.tag.re(), text, [&](const re2::StringPiece* tag) {
          const std::string name = lowerEachChar(view(tag[1]));
          const bool link = name == "a" || name == "area";
          forEachMatch<2>(p.attribute.re(), view(tag[2]), [&](const re2::StringPiece* attr) {
            if (link && equalsIgnoreCase(view(attr[1]), "href")) return;
            rules.check(view(attr[2]));
          });
        });
        forEachMatch<1>(p.import.re(), text,
                        [&](const re2::StringPiece* m) { rules.check(view(m[1])); });
        forEachMatch<1>(p.styleURL.re(), text,
                        [&](const re2::StringPiece* m) { rules.check(view(m[1])); });
        flags.network = p.fetch.in(text) || p.networkAPIs.in(text);
        flags.form = p.form.in(text);
        flags.frames = p.frames.in(text);
      });
}

}  // namespace folivane::bundle
