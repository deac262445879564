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

// A tool result: exactly one text content item and the error flag.
struct toolResult {
  std::string text;
  bool isError = false;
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

// The compact form of the service's answer to a publish upload: version, published, conflict,
// the document summary and URL, the link if one was made, at most five warnings and their count.
json::Value compactPublish(const json::Value& answer);

// The tool result of an outcome: the error as {"error":{"code","message"}} (code
// "operation_failed" for an error that is not a cliError, message cut to 500 characters), else
// the value, written compactly; a text over kResultCap bytes (or one that cannot be written) is
// replaced by kTooLargeText. The flag is set for an error or a replaced text. Never fails.
toolResult mcpResult(const json::Value* value, const Error* error);
toolResult mcpResult(const Result<json::Value>& outcome);

// The MCP form of a tool result: {"content":[{"type":"text","text":...}],"isError":...}.
json::Value toolResultJSON(const toolResult& result);

}  // namespace folivane::mcp
