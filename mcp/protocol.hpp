#pragma once
// The MCP protocol layer: newline-delimited JSON-RPC 2.0 messages, the handshake, pings, the tool
// listing, tool calls on a small pool of worker threads, cancellation and progress notices.
//
// Threads: the reader thread calls handleLine for every incoming line and never waits for a
// call; tool calls run on the workers. Locks: one around writing to the output (so that every
// message goes out whole, one per line, never interleaved), one around the queue of waiting
// calls, one around the table of calls in flight (for cancellation) and one per batch around its
// answers. None is taken while another is held. Tool handlers share nothing writable.
//
// Every message is built as a value and written by the JSON writer; request identifiers and
// progress tokens go back exactly as they were sent (their raw text).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp/handler.hpp"
#include "mcp/shape.hpp"

namespace folivane::mcp {

// The protocol versions the server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
// The one revision on which a line may hold an array of messages (a batch).
inline constexpr std::string_view kBatchRevision = "2025-03-26";
// The first revision with typed tool results: the listing shows each tool's outputSchema and a
// result carries its structuredContent beside the same JSON as text.
inline constexpr std::string_view kTypedRevision = "2025-06-18";

// Whether a session on `revision` (one of kProtocolVersions, or empty before the handshake) has
// typed tool results.
constexpr bool hasTypedResults(std::string_view revision) {
  return !revision.empty() && revision >= kTypedRevision;
}
// Calls accepted but not yet started; a call beyond this is answered at once as busy.
inline constexpr std::size_t kMaxWaitingCalls = 64;
// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// What the server announces in the handshake.
struct identity {
  std::string name;
  std::string version;
  std::string instructions;
};

// A tool as the protocol layer sees it: its listing, a handler taking the raw arguments text, and
// its listing in sessions with typed results (null: the same listing).
struct servedTool {
  std::string name;
  json::Value listing;
  std::function<toolResult(const callContext&, std::string_view rawArguments)> handler;
  json::Value typedListing{};
};

class Server {
 public:
  // Writes one whole message (its text and the final newline); false when the output failed.
  using Sink = std::function<bool(std::string_view message)>;

  Server(identity identity, std::vector<servedTool> tools);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets where messages go and starts `workers` threads for tool calls. With no workers, calls
  // run inside handleLine and their answers are returned by it.
  void start(Sink sink, std::size_t workers);

  // Processes one incoming line (without its newline; a leading byte-order mark and a blank
  // line are skipped). Returns the answer to send at once, if any; the answers of tool calls
  // running on workers are sent by the workers. Never blocks on the calls: a call that finds
  // kMaxWaitingCalls waiting is answered at once with a "server_busy" error result. Never
  // fails: malformed input gets the JSON-RPC error answer. In a session on the one revision
  // that has batches, an array of messages gets one array of answers (sent once the last call
  // of it is answered; nothing when none needs an answer).
  std::optional<std::string> handleLine(std::string_view line);

  // Sends one message through the sink, whole, under the output lock.
  void emit(std::string_view message);

  // Waits until every accepted call has been answered (or dropped after a cancellation), then
  // stops the workers.
  void finish();

  // Cancels every call still waiting or running (their answers are not sent), then finish().
  void abandon();

  // Whether writing to the output has failed.
  bool outputFailed() const;

 private:
  struct Call;
  struct Batch;

  // One message (alone or inside a batch) that a JSON reader accepted, with its text. Returns
  // its answer when there is one to give now.
  std::optional<json::Value> handleMessage(const json::Value& message, std::string_view text,
                                           const std::shared_ptr<Batch>& batch, std::size_t slot);
  std::optional<json::Value> handleBatch(const json::Array& messages, std::string_view text);
  std::optional<json::Value> handleRequest(const json::Value& message, std::string_view text,
                                           std::string_view method, const std::string& rawId,
                                           const std::string& key,
                                           const std::shared_ptr<Batch>& batch, std::size_t slot);
  void handleNotification(const json::Value& message, std::string_view method);
  std::optional<json::Value> startCall(const json::Value& params, std::string_view text,
                                       const std::string& rawId, const std::string& key,
                                       const std::shared_ptr<Batch>& batch, std::size_t slot);
  // Runs a call and returns its answer, or nothing when it was cancelled.
  std::optional<json::Value> runCall(const std::shared_ptr<Call>& call);
  // Sends a call's answer, or puts it in its batch (nothing: the call was dropped).
  void deliver(const Call& call, std::optional<json::Value> answer);
  void forget(const std::shared_ptr<Call>& call);  // callsMutex_ held
  void cancel(const std::string& key);
  void workerLoop();

  identity identity_;
  std::vector<servedTool> tools_;
  std::map<std::string, const servedTool*, std::less<>> byName_;
  json::Value listing_;       // the tools/list result, written once
  json::Value typedListing_;  // the same with the output schemas, for typed sessions
  std::string revision_;  // the protocol revision agreed in the handshake; read by the reader only

  mutable std::mutex outMutex_;
  Sink sink_;
  bool outFailed_ = false;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  std::mutex callsMutex_;
  std::multimap<std::string, std::shared_ptr<Call>> inFlight_;  // by request id key
};

}  // namespace folivane::mcp
