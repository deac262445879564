#pragma once
// The handler of one registered tool: decodes and validates the raw arguments (bounded already
// by the message line that carries them), then runs the call with its own options and turns the
// outcome into a tool result.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/build_config.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "mcp/catalog.hpp"
#include "mcp/schema.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"
#include "service/client.hpp"
#include "service/http.hpp"

namespace folivane::mcp {

// The User-Agent of every service request made by a tool call.
inline constexpr std::string_view kToolUserAgent = kMcpUserAgent;

// What a call brings besides its arguments: its cancellation token, when the host asked for
// progress where to report it, and whether the session's revision has typed results (the
// structured content beside the text).
struct callContext {
  std::shared_ptr<const service::CancelToken> cancel;
  ProgressFn progress;
  bool typed = false;
};

// The function a validated call is handed to (callMCPTool, or a stand-in in tests).
using Dispatch =
    std::function<Result<json::Value>(const service::client&, const service::callOptions&,
                                      std::string_view, const json::Object&, const ProgressFn&)>;

// A tool definition bound to its prepared schema, the shared client and the dispatch.
class RegisteredTool {
 public:
  // Prepares the definition's input schema and its output schema, when it has one (each written
  // out and decoded again, then resolved). Errors: the schemas' preparation failures.
  static Result<RegisteredTool> make(toolDefinition definition, service::client shared,
                                     Dispatch dispatch = callMCPTool);

  const toolDefinition& definition() const { return definition_; }

  // One call, in the fixed order: decoding ("null" counts as {}), schema, then dispatch
  // with the shared client and the call's options (its token and the tool User-Agent). Every
  // failure is a tool result with the error flag set: "invalid_arguments" with "Expected a small
  // JSON object" or "Arguments do not match the tool schema", or the dispatch's own error. In a
  // typed session a result that is not an error also carries its value as structured content,
  // checked against the output schema first: a value that the schema refuses (a service answer
  // not of the documented form) is answered as the error "invalid_response" instead.
  toolResult call(const callContext& context, std::string_view rawArguments) const;

  // Whether a result value, written and read back as the host reads it, conforms to the output
  // schema (true when the tool has none).
  bool conforms(const json::Value& value) const;

 private:
  RegisteredTool(toolDefinition definition, Schema schema, std::optional<Schema> output,
                 service::client shared, Dispatch dispatch)
      : definition_(std::move(definition)),
        schema_(std::move(schema)),
        output_(std::move(output)),
        shared_(std::move(shared)),
        dispatch_(std::move(dispatch)) {}

  toolDefinition definition_;
  Schema schema_;
  std::optional<Schema> output_;
  service::client shared_;
  Dispatch dispatch_;
};

}  // namespace folivane::mcp
