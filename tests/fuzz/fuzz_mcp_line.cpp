// Any bytes as incoming MCP lines: the protocol layer must answer each with at most one whole,
// compact JSON-RPC message (or one array of them for a batch), never crash and never reach a
// tool with arguments that failed the checks. Tool calls run in-line (no workers) and are handed
// to an echoing dispatch instead of the service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "mcp/server.hpp"

using namespace folivane;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

mcp::Server& server() {
  static const std::unique_ptr<mcp::Server> made = [] {
    auto c = service::newClient("http://127.0.0.1:9", "");
    require(c.has_value());
    auto s = mcp::newMCPServer(
        *c,
        [](const service::client&, const service::callOptions& call, std::string_view,
           const json::Object& args, const mcp::ProgressFn&) -> Result<json::Value> {
          require(call.userAgent == mcp::kToolUserAgent);
          // Echo the validated arguments, so the result shaping and its size cap run too.
          return json::Value(args);
        });
    require(s.has_value());
    return std::move(*s);
  }();
  return *made;
}

void checkMessage(const json::Value& message) {
  const json::Object* o = message.object();
  require(o != nullptr);
  require(text(at(message, "jsonrpc")) == "2.0");
  require(o->contains("id"));
  require(o->contains("result") != o->contains("error"));
  require(o->size() == 3);
  if (const json::Value& r = at(message, "result");
      r.isObject() && asObject(r).contains("content")) {
    const json::Array& content = asItems(at(r, "content"));
    require(content.size() == 1);
    require(at(r, "isError").isBool());
    require(text(at(content[0], "text")).size() <= mcp::kResultCap);
  }
}

void checkAnswer(const std::string& answer) {
  require(answer.find('\n') == std::string::npos);
  // Whatever came in, what goes out is UTF-8 a host's strict parser takes.
  require(isValidUtf8(answer));
  auto parsed = json::parse(answer);
  require(parsed.has_value());
  // A batch (once a session agreed to the revision that has them) gets an array of answers.
  if (const json::Array* all = parsed->array()) {
    require(!all->empty());
    for (const auto& one : *all) checkMessage(one);
    return;
  }
  checkMessage(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The whole input as one line, then each of its lines.
  if (auto answer = server().handleLine(input)) checkAnswer(*answer);
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    if (auto answer = server().handleLine(input.substr(start, end - start))) checkAnswer(*answer);
    start = end + 1;
  }
  return 0;
}
