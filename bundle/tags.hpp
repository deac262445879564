#pragma once
// How a matched start tag splits into its name and its attribute text, as the tag pattern
// (?i)<([a-z][a-z0-9-]*)\b([^>]*)> captures them: the longest name after which a word boundary
// falls. Reading the groups off the match this way costs a fraction of asking the regular
// expression engine for them on every tag of a large page.

#include <string_view>

namespace folivane::bundle {

struct tagParts {
  std::string_view name;        // the first group
  std::string_view attributes;  // the second group
};

// Splits a text that the tag pattern matches whole (from "<" to the first ">"). For any other
// text the name is empty and the attribute text is everything between the angle brackets.
tagParts splitTag(std::string_view tag);

}  // namespace folivane::bundle
