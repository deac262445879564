/*
 * Binds a tool definition to its prepared schema and runs calls against it. make does the schema
 * work once, so call only has to decode the arguments, check them, dispatch them and shape the
 * outcome. Bad arguments and failed dispatches both leave call as tool results, while a schema
 * that cannot be prepared is an error of make.
 */
#include "mcp/handler.hpp"

namespace folivane::mcp {

namespace {

toolResult invalidArguments(std::string message) {
  const Error e = problem("invalid_arguments", std::move(message), 2);
  return mcpResult(nullptr, &e);
}

}  // namespace

Result<RegisteredTool> RegisteredTool::make(toolDefinition definition, service::client shared,
                                            Dispatch dispatch) {
  auto written = json::write(definition.inputSchema);
  if (!written) return written.error();
  auto decoded = json::parse(*written);
  if (!decoded) return decoded.error();
  auto schema = Schema::prepare(*decoded);
  if (!schema) return schema.error();
  return RegisteredTool(std::move(definition), std::move(*schema), std::move(shared),
                        std::move(dispatch));
}

toolResult RegisteredTool::call(const callContext& context, std::string_view rawArguments) const {
  auto decoded = json::parse(rawArguments);
  if (!decoded || !(decoded->isObject() || decoded->isNull())) {
    return invalidArguments("Expected a small JSON object");
  }
  // Replaced before the schema check, so the dereference of object() in the dispatch below can
  // rely on an object.
  json::Value arguments = decoded->isNull() ? json::Value(json::Object{}) : std::move(*decoded);
  if (!schema_.accepts(arguments))
    return invalidArguments("Arguments do not match the tool schema");

  service::callOptions call;
  call.cancel = context.cancel;
  call.userAgent = std::string(kToolUserAgent);
  auto outcome = dispatch_(shared_, call, definition_.name, *arguments.object(), context.progress);
  std::string picture;
  if (outcome) {
    // The picture travels as a member of the outcome and is taken out before mcpResult shapes the
    // rest, so it is passed on only as the result's image.
    if (json::Object* o = outcome->object()) {
      if (auto it = o->find(kPictureMember); it != o->end()) {
        picture = text(it->second);
        o->erase(it);
      }
    }
  }
  toolResult result = mcpResult(outcome);
  if (!result.isError) result.image = std::move(picture);
  return result;
}

}  // namespace folivane::mcp
