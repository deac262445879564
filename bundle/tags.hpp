#pragma once
// The two dense patterns of the page analysis, matched by hand: the start tag
// (?i)<([a-z][a-z0-9-]*)\b([^>]*)> and the reference attribute inside its attribute text
// (?i)(?:^|\s)(src|href|action|poster|data)\s*=\s*["']([^"']+)["']. A page holds them by the
// hundred thousand, and asking the regular expression engine at each one costs many times the
// scan itself. Both give exactly the engine's matches and groups (case-insensitive letters
// include U+017F for s and U+212A for k; \s is tab, newline, form feed, carriage return and
// space; \b looks at ASCII word characters only).

#include <cstddef>
#include <string_view>

namespace folivane::bundle {

struct tagParts {
  std::string_view name;        // the first group
  std::string_view attributes;  // the second group
};

// Splits a text that the tag pattern matches whole (from "<" to the first ">"): the longest name
// after which a word boundary falls. For a text the pattern does not match whole the name is
// empty and the attribute text is everything between the angle brackets.
tagParts splitTag(std::string_view tag);

// Where the name of a tag whose "<" is at `less` ends (the end of the first group), or 0 when no
// name can follow that "<". The tag pattern matches there exactly when the name is not empty and
// a ">" follows somewhere after it: the attribute text then runs from the name's end to the
// first ">".
std::size_t tagNameEnd(std::string_view text, std::size_t less);

// One match of the reference attribute pattern.
struct attributeMatch {
  std::string_view name;   // the first group: src, href, action, poster or data in any case
  std::string_view value;  // the second group: the text between the quotes
};

// The successive non-overlapping matches of the reference attribute pattern in one attribute
// text, left to right, as finding all matches of the pattern in that text (its own text: "^" is
// its start) gives them. Linear in the text's length over all calls.
class AttributeScan {
 public:
  explicit AttributeScan(std::string_view attributes) : text_(attributes) {}

  // The next match; false when there is none left.
  bool next(attributeMatch& found);

 private:
  std::size_t quoteAtOrAfter(std::size_t from);

  std::string_view text_;
  std::size_t start_ = 0;  // where the next match may begin
  std::size_t eq_ = 0;     // where to look for the next "="
  // The first quote of either kind at or after quoteFrom_ (npos: none), once looked up.
  std::size_t quoteFrom_ = std::string_view::npos;
  std::size_t quote_ = std::string_view::npos;
};

}  // namespace folivane::bundle
