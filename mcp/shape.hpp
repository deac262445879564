#pragma once
// Shaping of tool results: member selection, local paging, the compact publish answer and the
// one-text tool result with its size cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace folivane::mcp {

// The largest result text sent to the host, in bytes.
inline constexpr std::size_t kResultCap = 16384;
// The text sent in place of a result over the cap (90 bytes).
inline constexpr std::string_view kTooLargeText =
    R"({"error":{"code":"result_too_large","message":"Use a smaller limit or inspect one item."}})";

// A tool result: one text content item, an image item when a picture comes with it, the error
// flag and, in a session whose revision has typed results, the structured content: the value
// that `text` is written from (null: none; never on an error).
struct toolResult {
  std::string text;
  bool isError = false;
  std::vector<std::string> images;  // PNG, base64, each an image item after the text
  json::Value structured{};
};

// A new object with the members of `value` named in the space-separated `fields` (copied also
// when null); {} when `value` is not an object. Never fails.
json::Value selectFields(const json::Value& value, std::string_view fields);

// A whole count read from an argument value: the number cut toward zero, 0 when it is not a
// positive number, at most 2^53.
std::int64_t wholeCount(const json::Value& value);

// {"items": selected members of items[offset, offset+limit), "next_offset": end or null}, with
// offset and limit read from the arguments ("offset" absent: 0; "limit" absent or 0: 10).
json::Value mcpPage(const json::Array& items, const json::Object& args, std::string_view fields);

// The longest text a member of a compact change result may hold (its written form, in bytes);
// a longer one is left out (null), so that a result of a dozen such members always fits the cap.
inline constexpr std::size_t kSmallValueBytes = 1024;

// The value when it is small (null, a boolean, a number or a text written in at most
// kSmallValueBytes bytes), otherwise null.
json::Value smallValue(const json::Value& value);
// Like selectFields, with every member passed through smallValue.
json::Value smallFields(const json::Value& value, std::string_view fields);

// The result of an action that changed something (publish, link creation and revocation,
// activation, resolving, reopening): `full` when its text fits the cap, otherwise `compact`,
// which holds only what changed, in a few small values (smallValue), so that it always fits. A
// change that went through is never reported as a failure because its answer was long.
json::Value changeResult(json::Value full, json::Value compact);

// The compact form of the service's answer to a publish upload: version, published, conflict,
// the document summary and URL, the link if one was made, at most five warnings and their count.
json::Value compactPublish(const json::Value& answer);

// The tool result of an outcome: the error as {"error":{"code","message"}} (code
// "operation_failed" for an error that is not a cliError, message cut to 500 characters), else
// the value, written compactly; a text over kResultCap bytes (or one that cannot be written) is
// replaced by kTooLargeText. The flag is set for an error or a replaced text. Never fails.
toolResult mcpResult(const json::Value* value, const Error* error);
toolResult mcpResult(const Result<json::Value>& outcome);

// The change result of a publish: compactPublish, or when that is too large the version, the
// flags, the document's id and version, the URLs and the link's id.
json::Value publishResult(const json::Value& answer);

// The MCP form of a tool result: {"content":[{"type":"text","text":...}],"isError":...}, and
// {"type":"image","mimeType":"image/png","data":...} after the text when there is a picture, and
// "structuredContent" when the result carries it.
json::Value toolResultJSON(const toolResult& result);

}  // namespace folivane::mcp
