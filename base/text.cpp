/*
 * Walks, checks and rewrites byte strings that are meant to be UTF-8 but may not be. `decodeUtf8`
 * is the base: `validAt` uses it to measure a sequence, and the checking, cleaning, counting and
 * cutting functions step through a text with one of the two. A bad byte costs exactly one step, so
 * these loops move forward on any input and pick up again at the next good character. The
 * remaining helpers compare and split bytes as ASCII, without regard to the locale. No state is
 * kept between calls.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace folivane {

// `pos` must be below `s.size()`: the first byte is read unchecked.
char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte fixes the length and the smallest value that needs it. 0x80-0xBF are
  // continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above would
  // pass U+10FFFF, so these all fall through to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07u, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    // Stepping over the lead byte alone keeps the byte that broke the sequence: C3 41 gives U+FFFD
    // and then 'A'.
    if ((b & 0xC0u) != 0x80u) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3Fu);
  }
  // Well-formed bits can still be invalid: E0 80 80 decodes to 0, below the minimum of 0x800, and
  // ED A0 80 to the surrogate U+D800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

// Writes the shortest form, U+20AC as E2 82 AC. The value is not checked, so a surrogate would be
// written as it is.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// Length of the valid sequence at pos, or 0 when it is invalid.
std::size_t validAt(std::string_view s, std::size_t pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
  std::size_t next = pos;
  const char32_t c = decodeUtf8(s, next);
  // A genuine U+FFFD in the text takes three bytes; only an error yields it with a step of one.
  if (c == kReplacement && next - pos == 1) return 0;
  return next - pos;
}
}  // namespace

// Stretches of ASCII are passed over eight bytes at a time, so a text with a few non-ASCII
// characters costs hardly more than a plain ASCII one.
bool isValidUtf8(std::string_view s) {
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    while (i + 32 <= size) {
      std::uint64_t words[4];
      std::memcpy(words, s.data() + i, sizeof words);
      // A set top bit in any of the 32 bytes survives the OR and marks a non-ASCII byte. The copy
      // through memcpy avoids unaligned reads.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) != 0) break;
      i += 32;
    }
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    // Goes byte by byte for about eight bytes, past the non-ASCII spot or through the tail, before
    // the fast loops are tried again. A long character may carry `i` beyond `stop`, but never
    // beyond `size`.
    const std::size_t stop = std::min(size, i + 8);
    while (i < stop) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t n = validAt(s, i);
      if (n == 0) return false;
      i += n;
    }
  }
  return true;
}

bool steersTerminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string plainLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = decodeUtf8(s, i);  // U+FFFD for an invalid byte
    // The result can outgrow the reserved size: U+FFFD takes three bytes where the input had one.
    appendUtf8(out, steersTerminal(c) ? kReplacement : c);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validAt(s, i);
    // Each bad byte gets its own U+FFFD, so a text cut off after E2 82 ends in two of them.
    if (n == 0) {
      appendUtf8(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  // An invalid byte counts as one code point, the same measure `excerpt` cuts by.
  for (std::size_t i = 0; i < s.size(); ++count) decodeUtf8(s, i);
  return count;
}

std::string excerpt(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < s.size(); ++count) decodeUtf8(s, pos);
  return std::string(s.substr(0, pos));
}

std::string escaped(std::string_view segment) {
  // The loop below keeps dots, so these two segments must be caught first; "..." passes unchanged.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    // Unsigned, so that the shift below gives an index from 0 to 15: the bytes C3 A9 become
    // %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The views point into `list`, which must outlive them. Tabs and newlines separate too, and a run
// of separators yields no empty word.
std::vector<std::string_view> words(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ' && list[j] != '\t' && list[j] != '\n') ++j;
    if (j > i) out.push_back(list.substr(i, j - i));
    i = j;
  }
  return out;
}

// An empty word, or one with a separator in it, is never found here, whereas the vector overload
// can match it.
bool contains(std::string_view list, std::string_view word) {
  for (const auto w : words(list)) {
    if (w == word) return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  for (const auto& w : list) {
    if (w == word) return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // `substr` stops at the end of `s`, so a longer prefix simply compares unequal; an empty one
  // matches.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace folivane
