#include "mcp/server.hpp"

#include "service/client.hpp"

namespace folivane::mcp {

Status runMCP(std::string_view url, std::string_view key) {
  auto c = service::newClient(url, key);
  if (!c) return c.error();
  return problem("not_implemented", "The MCP server is not available yet", 1);
}

}  // namespace folivane::mcp
