#pragma once
// Small text helpers shared by every subsystem: UTF-8 walking, cutting texts by code points,
// path-segment escaping and the word-list test.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace folivane {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` and advances `pos`; an invalid or truncated sequence gives
// U+FFFD and advances by one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& pos);
void appendUtf8(std::string& out, char32_t c);
bool isValidUtf8(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexDigit(char c);
// The text with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
std::size_t codePoints(std::string_view s);

// Whether a character would steer a terminal or the direction of the text around it rather
// than show: C0 and C1 controls, DEL, the bidirectional embeddings and overrides
// (U+202A-U+202E) and isolates (U+2066-U+2069).
bool steersTerminal(char32_t c);
// A text from outside (a browser, the service, a file name) made safe for a line of plain text:
// invalid bytes and every character `steersTerminal` names become U+FFFD.
std::string plainLine(std::string_view s);

// The first n code points of a text; a shorter text is returned unchanged.
std::string excerpt(std::string_view s, std::size_t n);

// One URL path segment, percent-encoded: letters, digits and -_.~$&+:=@ stay, every other byte
// becomes %XX. A segment that is exactly "." or ".." is written %2E or %2E%2E so that it can
// never be taken for a dot segment.
std::string escaped(std::string_view segment);

// The words of a space-separated list.
std::vector<std::string_view> words(std::string_view list);
// Whether the word equals one element of the list (exact, case-sensitive).
bool contains(std::string_view list, std::string_view word);
bool contains(const std::vector<std::string>& list, std::string_view word);

std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);

}  // namespace folivane
