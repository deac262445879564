#include "bundle/tags.hpp"

#include <cstddef>

namespace folivane::bundle {

namespace {

// A word character for \b: an ASCII letter, digit or underscore. Bytes of other characters
// never are.
bool wordByte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

// The length of the name character at `at`, or 0. Case-insensitive [a-z] also takes U+017F (a
// form of s) and U+212A (a form of k); [a-z0-9-] adds digits and the hyphen after the first.
std::size_t nameChar(std::string_view s, std::size_t at, bool first) {
  if (at >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[at]);
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return 1;
  if (!first && ((b >= '0' && b <= '9') || b == '-')) return 1;
  if (s.substr(at, 2) == "\xC5\xBF") return 2;
  if (s.substr(at, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

}  // namespace

tagParts splitTag(std::string_view tag) {
  if (tag.size() < 2) return {{}, {}};
  const std::string_view inner = tag.substr(1, tag.size() - 2);
  std::size_t end = 0;
  std::size_t best = 0;
  for (std::size_t n = nameChar(inner, 0, true); n != 0; n = nameChar(inner, end, false)) {
    end += n;
    const auto before = static_cast<unsigned char>(inner[end - 1]);
    const auto after = static_cast<unsigned char>(end < inner.size() ? inner[end] : '>');
    if (wordByte(before) != wordByte(after)) best = end;
  }
  return {inner.substr(0, best), inner.substr(best)};
}

}  // namespace folivane::bundle
