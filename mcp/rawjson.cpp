/*
 * Finds the exact text of an object's members or an array's elements by stepping over values
 * without decoding them. The skipping helpers move a shared index forward and follow only quotes
 * and nesting, so they do not validate: the text should already have been accepted by the JSON
 * reader. The views returned point into the caller's text and are good only as long as it is.
 */
#include "mcp/rawjson.hpp"

#include <cstddef>

#include "base/json.hpp"

namespace folivane::mcp {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

// From an opening quote to just after its closing quote.
bool skipString(std::string_view s, std::size_t& i) {
  for (++i; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      // Steps over the backslash and the character after it, so an escaped quote does not end the
      // string. A backslash at the very end moves the index past the text, which ends the loop as
      // unterminated.
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') return true;
  }
  return false;
}

bool skipValue(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  const char first = s[i];
  if (first == '"') return skipString(s, i);
  if (first == '{' || first == '[') {
    // Counts braces and brackets together: [{"a":1}] goes 1, 2, 1, 0. Strings are skipped whole,
    // so a brace inside one does not count.
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // Numbers, true, false and null run up to the next separator; an empty run means there was no
  // value.
  const std::size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i > start;
}

// `token` includes its quotes, so it has at least two characters. Only a key with a backslash
// needs decoding before it is compared.
bool keyIs(std::string_view token, std::string_view name) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  auto decoded = json::parse(token);
  return decoded && decoded->isString() && *decoded->string() == name;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view s, std::string_view name) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skipSpace(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') return found;
    if (s[i] != '"') return std::nullopt;
    const std::size_t keyStart = i;
    if (!skipString(s, i)) return std::nullopt;
    const std::string_view key = s.substr(keyStart, i - keyStart);
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skipSpace(s, i);
    const std::size_t valueStart = i;
    if (!skipValue(s, i)) return std::nullopt;
    // Scanning goes on after a match, so the last of several equal keys wins: for "id" in
    // {"id":1,"id":2} the result is 2.
    if (keyIs(key, name)) found = s.substr(valueStart, i - valueStart);
    skipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') return found;
    return std::nullopt;
  }
}

std::optional<std::vector<std::string_view>> rawElements(std::string_view s) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> elements;
  skipSpace(s, i);
  // An empty array is caught here because skipValue would fail on the closing bracket.
  if (i < s.size() && s[i] == ']') return elements;
  for (;;) {
    skipSpace(s, i);
    const std::size_t start = i;
    if (!skipValue(s, i)) return std::nullopt;
    elements.push_back(s.substr(start, i - start));
    skipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == ']') return elements;
    return std::nullopt;
  }
}

}  // namespace folivane::mcp
