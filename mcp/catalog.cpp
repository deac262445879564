/*
 * Turns embedded catalogue text into tool definitions, and definitions back into the JSON records
 * a host is shown. The local and the opt-in lists go through one decoder, whose shape checks the
 * later edits rely on. The local list is then filtered and edited on the freshly decoded values,
 * leaving the embedded text untouched.
 */
#include "mcp/catalog.hpp"

#include "mcp/tools_extra_json.hpp"
#include "mcp/tools_json.hpp"

namespace folivane::mcp {

json::Value toolDefinition::listing(bool typed) const {
  json::Object out;
  out.emplace("name", name);
  out.emplace("description", description);
  out.emplace("inputSchema", inputSchema);
  // Null stands for absent: such a member is left out, not written as null.
  if (!annotations.isNull()) out.emplace("annotations", annotations);
  if (!meta.isNull()) out.emplace("_meta", meta);
  if (typed && !outputSchema.isNull()) out.emplace("outputSchema", outputSchema);
  return json::Value(std::move(out));
}

Result<std::vector<toolDefinition>> decodeCatalogue(std::string_view text) {
  auto decoded = json::parse(text);
  if (!decoded) return decoded.error();
  const json::Array* list = decoded->array();
  if (!list) return Error::plain("tool catalogue: expected a JSON array");
  std::vector<toolDefinition> tools;
  for (const auto& entry : *list) {
    const json::Value& name = at(entry, "name");
    const json::Value& description = at(entry, "description");
    const json::Value& schema = at(entry, "inputSchema");
    const json::Value& annotations = at(entry, "annotations");
    const json::Value& meta = at(entry, "_meta");
    const json::Value& output = at(entry, "outputSchema");
    // A missing member reads as null, so the last three may be absent while the first three may
    // not. One malformed definition fails the whole catalogue; no partial list comes back.
    if (!name.isString() || !description.isString() || !schema.isObject() ||
        !(annotations.isNull() || annotations.isObject()) || !(meta.isNull() || meta.isObject()) ||
        !(output.isNull() || output.isObject())) {
      return Error::plain("tool catalogue: a definition is malformed");
    }
    tools.push_back(toolDefinition{folivane::text(name), folivane::text(description), schema,
                                   annotations, meta, output});
  }
  return tools;
}

Result<std::vector<toolDefinition>> localMCPTools(std::string_view catalogue) {
  auto decoded = decodeCatalogue(catalogue);
  if (!decoded) return decoded.error();
  std::vector<toolDefinition> tools;
  for (auto& tool : *decoded) {
    if (tool.name == "folivane_prepare_upload") continue;
    if (tool.name == "folivane_publish") {
      // The dereference relies on decodeCatalogue having refused an inputSchema that is not an
      // object.
      json::Object& schema = *tool.inputSchema.object();
      if (auto it = schema.find("properties"); it != schema.end()) {
        if (json::Object* props = it->second.object()) props->erase("upload_id");
      }
      // Replaces the whole list, so a required "upload_id" cannot outlive the property erased
      // above and make calls without it fail validation.
      schema["required"] = json::Array{json::Value("path")};
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

Result<std::vector<toolDefinition>> localMCPTools() { return localMCPTools(kToolCatalogue); }

Result<std::vector<toolDefinition>> optInMCPTools() { return decodeCatalogue(kExtraToolCatalogue); }

}  // namespace folivane::mcp
