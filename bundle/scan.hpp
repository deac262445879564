#pragma once
// Byte tests and byte searches for the page analysis, shared by the hand matchers (tags) and
// the literal scans (html). The searches are inline and take sixteen bytes at a time: the bytes
// looked for in a page ("<", ">", "=", quotes) are often only a few dozen bytes apart, where a
// library call costs more than the search itself.

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace folivane::bundle::scan {

inline constexpr std::size_t kNone = std::string_view::npos;

// \s of the patterns: tab, newline, form feed, carriage return and space.
constexpr bool space(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

// A word character for \b: an ASCII letter, digit or underscore.
constexpr bool wordByte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

constexpr bool letter(unsigned char b) { return (b | 0x20u) >= 'a' && (b | 0x20u) <= 'z'; }

// The first position at or after `from` holding `a` or `b`, or kNone. For a single byte, pass
// it twice.
inline std::size_t findEither(std::string_view text, std::size_t from, char a, char b) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(a);
  const __m128i second = _mm_set1_epi8(b);
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, first), _mm_cmpeq_epi8(chunk, second))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < size; ++i) {
    if (data[i] == a || data[i] == b) return i;
  }
  return kNone;
}

inline std::size_t findByte(std::string_view text, std::size_t from, char c) {
  return findEither(text, from, c, c);
}

}  // namespace folivane::bundle::scan
