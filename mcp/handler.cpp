#include "mcp/handler.hpp"

namespace folivane::mcp {

namespace {

toolResult invalidArguments(std::string message) {
  const Error e = problem("invalid_arguments", std::move(message), 2);
  return mcpResult(nullptr, &e);
}

// A schema of the catalogue as it is listed: written out, decoded again and prepared.
Result<Schema> prepared(const json::Value& schema) {
  auto written = json::write(schema);
  if (!written) return written.error();
  auto decoded = json::parse(*written);
  if (!decoded) return decoded.error();
  return Schema::prepare(*decoded);
}

}  // namespace

Result<RegisteredTool> RegisteredTool::make(toolDefinition definition, service::client shared,
                                            Dispatch dispatch) {
  auto schema = prepared(definition.inputSchema);
  if (!schema) return schema.error();
  std::optional<Schema> output;
  if (!definition.outputSchema.isNull()) {
    auto made = prepared(definition.outputSchema);
    if (!made) return made.error();
    output = std::move(*made);
  }
  return RegisteredTool(std::move(definition), std::move(*schema), std::move(output),
                        std::move(shared), std::move(dispatch));
}

bool RegisteredTool::conforms(const json::Value& value) const {
  if (!output_) return true;
  // As the host reads it: members written in declared order (Fields) are members all the same.
  auto read = json::parse(json::compact(value));
  return read && output_->accepts(*read);
}

toolResult RegisteredTool::call(const callContext& context, std::string_view rawArguments) const {
  auto decoded = json::parse(rawArguments);
  if (!decoded || !(decoded->isObject() || decoded->isNull())) {
    return invalidArguments("Expected a small JSON object");
  }
  json::Value arguments = decoded->isNull() ? json::Value(json::Object{}) : std::move(*decoded);
  if (!schema_.accepts(arguments))
    return invalidArguments("Arguments do not match the tool schema");

  service::callOptions call;
  call.cancel = context.cancel;
  call.userAgent = std::string(kToolUserAgent);
  auto outcome = dispatch_(shared_, call, definition_.name, *arguments.object(), context.progress);
  std::vector<std::string> pictures;
  if (outcome) {
    if (json::Object* o = outcome->object()) {
      if (auto it = o->find(kPictureMember); it != o->end()) {
        if (json::Array* several = it->second.array()) {
          for (const json::Value& one : *several) pictures.push_back(text(one));
        } else {
          pictures.push_back(text(it->second));
        }
        o->erase(it);
      }
    }
  }
  toolResult result = mcpResult(outcome);
  if (result.isError) return result;
  if (context.typed && output_) {
    // The structured content is the text read back: the same JSON by construction, and members
    // written in declared order (Fields) are checked as the members they are.
    auto structured = json::parse(result.text);
    if (!structured || !output_->accepts(*structured)) {
      const Error e =
          problem("invalid_response", "The service's answer does not have the documented form", 1);
      return mcpResult(nullptr, &e);
    }
    result.structured = std::move(*structured);
  }
  result.images = std::move(pictures);
  return result;
}

}  // namespace folivane::mcp
