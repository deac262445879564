#pragma once
// Finding a member's JSON text inside an object's text without decoding it, so that request
// identifiers, progress tokens and tool arguments can be passed on exactly as they were sent.

#include <optional>
#include <string_view>
#include <vector>

namespace folivane::mcp {

// The text of the member `name` of the JSON object written in `objectText` (white space around
// it excluded; the last one when the name repeats), or nothing when the text is not an object or
// lacks the member. Expects text that a JSON reader has already accepted.
std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view name);

// The texts of the elements of the JSON array written in `arrayText` (white space around each
// excluded), or nothing when the text is not an array. Expects text that a JSON reader has
// already accepted.
std::optional<std::vector<std::string_view>> rawElements(std::string_view arrayText);

}  // namespace folivane::mcp
