#include "bundle/tags.hpp"

#include <array>
#include <cstddef>

#include "bundle/scan.hpp"

namespace folivane::bundle {

namespace {

using scan::kNone;
using scan::space;
using scan::wordByte;

// The length of the name character at `at`, or 0. Case-insensitive [a-z] also takes U+017F (a
// form of s) and U+212A (a form of k); [a-z0-9-] adds digits and the hyphen after the first.
std::size_t nameChar(std::string_view s, std::size_t at, bool first) {
  if (at >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[at]);
  if (scan::letter(b)) return 1;
  if (!first && ((b >= '0' && b <= '9') || b == '-')) return 1;
  if (b < 0x80) return 0;
  if (s.substr(at, 2) == "\xC5\xBF") return 2;
  if (s.substr(at, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

// The five attribute names, by their last letter in lower case (they end in five different
// letters, so at most one can end at a given place); 0 for any other byte. A table rather than
// a switch: most attributes are none of these, and a jump table mispredicts on each.
constexpr std::string_view kAttributeNames[] = {{}, "src", "href", "action", "poster", "data"};
constexpr auto kNameByLastByte = [] {
  std::array<unsigned char, 256> names{};
  for (unsigned char i = 1; i < 6; ++i) {
    const auto last = static_cast<unsigned char>(kAttributeNames[i].back());
    names[last] = i;
    names[last - 0x20u] = i;
  }
  return names;
}();

// Whether one of the five attribute names ends at `end`, in any letter case; `begin` is set to
// where it starts.
bool attributeNameBefore(std::string_view s, std::size_t end, std::size_t& begin) {
  if (end == 0) return false;
  const unsigned char which = kNameByLastByte[static_cast<unsigned char>(s[end - 1])];
  if (which == 0) return false;
  const std::string_view name = kAttributeNames[which];
  std::size_t at = end;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (at == 0) return false;
    const auto b = static_cast<unsigned char>(s[at - 1]);
    if ((b | 0x20u) == static_cast<unsigned char>(name[i])) {
      --at;
    } else if (name[i] == 's' && b == 0xBF && at >= 2 &&
               static_cast<unsigned char>(s[at - 2]) == 0xC5) {
      at -= 2;  // U+017F
    } else {
      return false;
    }
  }
  begin = at;
  return true;
}

// Bytes that continue an ASCII tag name: letters, digits and the hyphen.
constexpr auto kNameByte = [] {
  std::array<bool, 256> name{};
  for (unsigned b = 0; b < 256; ++b) {
    name[b] = scan::letter(static_cast<unsigned char>(b)) || (b >= '0' && b <= '9') || b == '-';
  }
  return name;
}();

}  // namespace

// tagNameEnd for any name: characters one at a time, U+017F and U+212A among them.
std::size_t anyTagNameEnd(std::string_view text, std::size_t less) {
  std::size_t end = less + 1;
  std::size_t best = 0;
  for (std::size_t n = nameChar(text, end, true); n != 0; n = nameChar(text, end, false)) {
    end += n;
    // The text's end, or the ">" the tag needs, counts as a character that is not a word one.
    const auto before = static_cast<unsigned char>(text[end - 1]);
    const auto after = static_cast<unsigned char>(end < text.size() ? text[end] : '>');
    if (wordByte(before) != wordByte(after)) best = end;
  }
  return best;
}

std::size_t tagNameEnd(std::string_view text, std::size_t less) {
  // Most names are ASCII letters and digits ending before a byte below 0x80; the boundary then
  // falls at the name's end or at the last change between word characters and hyphens.
  const std::size_t size = text.size();
  const std::size_t first = less + 1;
  if (first >= size || !scan::letter(static_cast<unsigned char>(text[first]))) {
    return first < size && static_cast<unsigned char>(text[first]) >= 0x80
               ? anyTagNameEnd(text, less)
               : 0;
  }
  std::size_t end = first + 1;
  while (end < size) {
    const auto b = static_cast<unsigned char>(text[end]);
    if (!kNameByte[b]) break;
    ++end;
  }
  if (end < size && static_cast<unsigned char>(text[end]) >= 0x80) return anyTagNameEnd(text, less);
  const auto after = static_cast<unsigned char>(end < size ? text[end] : '>');
  if (wordByte(static_cast<unsigned char>(text[end - 1])) != wordByte(after)) return end;
  for (std::size_t at = end - 1; at > first; --at) {
    if (wordByte(static_cast<unsigned char>(text[at - 1])) !=
        wordByte(static_cast<unsigned char>(text[at]))) {
      return at;
    }
  }
  return 0;
}

tagParts splitTag(std::string_view tag) {
  if (tag.size() < 2) return {{}, {}};
  const std::string_view inner = tag.substr(0, tag.size() - 1);
  const std::size_t end = tagNameEnd(inner, 0);
  if (end == 0) return {{}, inner.substr(1)};
  return {inner.substr(1, end - 1), inner.substr(end)};
}

std::size_t AttributeScan::quoteAtOrAfter(std::size_t from) {
  if (quoteFrom_ != kNone && quoteFrom_ <= from && (quote_ == kNone || quote_ >= from))
    return quote_;
  quoteFrom_ = from;
  quote_ = scan::findEither(text_, from, '"', '\'');
  return quote_;
}

bool AttributeScan::next(attributeMatch& found) {
  const std::size_t size = text_.size();
  while (eq_ < size) {
    // Every match holds "=" right after its name and the white space that follows the name.
    const std::size_t eq = scan::findByte(text_, eq_, '=');
    if (eq == kNone) break;
    eq_ = eq + 1;
    std::size_t nameEnd = eq;
    while (nameEnd > 0 && space(static_cast<unsigned char>(text_[nameEnd - 1]))) --nameEnd;
    std::size_t nameBegin = 0;
    if (!attributeNameBefore(text_, nameEnd, nameBegin)) continue;
    // The match begins at the white space before the name, or at the text's start.
    std::size_t begin = 0;
    if (nameBegin > 0) {
      if (!space(static_cast<unsigned char>(text_[nameBegin - 1]))) continue;
      begin = nameBegin - 1;
    }
    if (begin < start_) continue;
    std::size_t open = eq + 1;
    while (open < size && space(static_cast<unsigned char>(text_[open]))) ++open;
    if (open >= size || (text_[open] != '"' && text_[open] != '\'')) continue;
    const std::size_t close = quoteAtOrAfter(open + 1);
    if (close == kNone || close == open + 1) continue;
    found.name = text_.substr(nameBegin, nameEnd - nameBegin);
    found.value = text_.substr(open + 1, close - open - 1);
    start_ = close + 1;
    eq_ = start_;
    return true;
  }
  eq_ = size;
  return false;
}

}  // namespace folivane::bundle
