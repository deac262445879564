#pragma once
// The MCP tool server on standard input and output.

#include <string_view>

#include "base/result.hpp"

namespace folivane::mcp {

// Builds the client and the server, then serves newline-delimited JSON-RPC on standard input
// and output until the host closes standard input. Errors: the client's "api_url".
Status runMCP(std::string_view url, std::string_view key);

}  // namespace folivane::mcp
