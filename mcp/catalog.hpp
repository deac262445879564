#pragma once
// The built-in tool catalogue (mcp/tools.json, embedded at build time), the local server's
// edits to it, and the opt-in tools (mcp/tools_extra.json) offered only when asked for.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace folivane::mcp {

// One tool definition as it is listed to the host.
struct toolDefinition {
  std::string name;
  std::string description;
  json::Value inputSchema;  // a generic object, edited and written back as it is
  json::Value annotations;  // readOnlyHint, destructiveHint, idempotentHint, openWorldHint; or null
  json::Value meta;         // "_meta", or null when absent
  json::Value outputSchema;  // the schema of the result's structured content, or null

  // The MCP tool record: name, description, inputSchema, and annotations and _meta when present;
  // with `typed` (a session whose revision has typed results) also outputSchema when present.
  json::Value listing(bool typed = false) const;
};

// Decodes a catalogue text (a JSON array of tool definitions). Errors: a plain failure when the
// text is not such an array or a definition lacks a text name, a text description or an object
// inputSchema, or has an outputSchema that is not an object.
Result<std::vector<toolDefinition>> decodeCatalogue(std::string_view text);

// The tools of the local server, in catalogue order: the built-in catalogue without the hosted
// "folivane_prepare_upload", and "folivane_publish" without "upload_id" and requiring "path".
// Errors: those of decodeCatalogue.
Result<std::vector<toolDefinition>> localMCPTools();
Result<std::vector<toolDefinition>> localMCPTools(std::string_view catalogue);

// The opt-in tools, in their file's order ("folivane_render", "folivane_diff"), which
// `mcp --render` appends to the local tools. Errors: those of decodeCatalogue.
Result<std::vector<toolDefinition>> optInMCPTools();

}  // namespace folivane::mcp
