#include "mcp/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "mcp/rawjson.hpp"

namespace folivane::mcp {

namespace {

// The least time between two progress notices of one call.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// A progress total of at most this many is a count of steps, each told.
constexpr std::uint64_t kProgressSteps = 8;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The finite test is needed because floor of an infinity equals itself and would pass as whole.
bool isWhole(double d) { return std::isfinite(d) && std::floor(d) == d; }

// A request identifier or progress token: its text as sent (`raw`, echoed byte for byte) and
// the form it is compared in (`key`). Only texts and whole numbers qualify.
struct rawToken {
  std::string raw;
  std::string key;
};

// The leading letter keeps texts and numbers apart: the text "7" becomes "s7" and the number 7
// becomes "n7", so cancelling one never touches the other.
std::optional<std::string> keyOf(const json::Value& value) {
  if (const std::string* s = value.string()) return "s" + *s;
  if (value.isNumber() && isWhole(number(value))) return "n" + json::formatNumber(number(value));
  return std::nullopt;
}

std::optional<rawToken> readToken(const json::Value& value,
                                  std::optional<std::string_view> rawText) {
  auto key = keyOf(value);
  if (!key) return std::nullopt;
  return rawToken{rawText ? std::string(*rawText) : json::compact(value), std::move(*key)};
}

json::Value answer(const std::string& rawId, const char* kind, json::Value body) {
  return json::Value(
      json::Fields{{"jsonrpc", "2.0"}, {"id", json::Raw{rawId}}, {kind, std::move(body)}});
}

json::Value errorAnswer(const std::string& rawId, int code, std::string_view message) {
  return answer(rawId, "error", json::Value(json::Object{{"code", code}, {"message", message}}));
}

// Stands in the answer when the message has no usable identifier.
const std::string kNullId = "null";

json::Value busyResult() {
  const Error busy = problem(
      "server_busy", "Too many tool calls are waiting; try again once an answer has arrived", 1);
  return toolResultJSON(mcpResult(nullptr, &busy));
}

}  // namespace

// Gathers the answers to one array of messages until the last is in. `pending` starts at 1 for the
// reader and grows by 1 for each call handed to a worker, so two queued calls raise it to 3 and it
// reaches 0 only after both calls and the reader have settled. Whoever brings it to 0 gets the
// array and must send it.
struct Server::Batch {
  std::mutex mutex;
  std::vector<std::optional<json::Value>> answers;  // one slot per message, in order
  std::size_t pending = 1;                          // calls still out, plus the reader's hold

  // Takes one answer (or the end of a call without one); the whole array once nothing is out,
  // or nothing when no message needed an answer.
  std::optional<std::optional<json::Value>> settle(std::size_t slot, std::optional<json::Value> a) {
    std::lock_guard lock(mutex);
    if (a) answers[slot] = std::move(a);
    if (--pending > 0) return std::nullopt;
    json::Array all;
    for (auto& one : answers) {
      if (one) all.push_back(std::move(*one));
    }
    // An engaged outer optional with an empty inner one means the batch is complete but has
    // nothing to send.
    if (all.empty()) return std::optional<json::Value>();
    return std::optional<json::Value>(json::Value(std::move(all)));
  }
};

struct Server::Call {
  std::string rawId;
  std::string key;
  const servedTool* tool = nullptr;
  std::string arguments;
  std::optional<std::string> progressToken;  // as sent
  std::shared_ptr<service::CancelToken> cancel = std::make_shared<service::CancelToken>();
  bool cancelled = false;        // guarded by callsMutex_
  std::shared_ptr<Batch> batch;  // the batch it came in, if any
  std::size_t slot = 0;
  bool typed = false;  // the session's revision has typed results
};

Server::Server(identity identity, std::vector<servedTool> tools)
    : identity_(std::move(identity)), tools_(std::move(tools)) {
  json::Array listed;
  json::Array typed;
  for (const auto& t : tools_) {
    byName_.emplace(t.name, &t);
    listed.push_back(t.listing);
    typed.push_back(t.typedListing.isNull() ? t.listing : t.typedListing);
  }
  listing_ = json::Raw{json::compact(json::Value(json::Object{{"tools", std::move(listed)}}))};
  typedListing_ = json::Raw{json::compact(json::Value(json::Object{{"tools", std::move(typed)}}))};
}

// The workers use the members of this object, so they are joined before any member goes away.
Server::~Server() { abandon(); }

void Server::start(Sink sink, std::size_t workers) {
  {
    // Set before any worker starts, so the first answer already has somewhere to go.
    std::lock_guard lock(outMutex_);
    sink_ = std::move(sink);
  }
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

std::optional<std::string> Server::handleLine(std::string_view line) {
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  // Parts of a line are echoed as sent (identifiers, tokens): a line that is not UTF-8 never
  // gets that far, so every answer is valid UTF-8 JSON.
  if (!isValidUtf8(line)) return json::compact(errorAnswer(kNullId, kParseError, "Parse error"));
  auto parsed = json::parse(line);
  std::optional<json::Value> reply;
  if (!parsed && json::wellFormed(line)) {
    // JSON all the same (a number too large to hold, such as an id of 1e400): not a request.
    reply = errorAnswer(kNullId, kInvalidRequest, "Invalid Request");
  } else if (!parsed) {
    reply = errorAnswer(kNullId, kParseError, "Parse error");
  } else if (const json::Array* messages = parsed->array();
             messages && revision_ == kBatchRevision) {
    reply = handleBatch(*messages, line);
  } else {
    reply = handleMessage(*parsed, line, nullptr, 0);
  }
  if (!reply) return std::nullopt;
  return json::compact(*reply);
}

std::optional<json::Value> Server::handleBatch(const json::Array& messages, std::string_view text) {
  const auto texts = rawElements(text);
  // The raw pieces are paired with the decoded messages by index, so the counts must agree. An
  // empty array is refused too, with a single error object and not an array of answers.
  if (messages.empty() || !texts || texts->size() != messages.size()) {
    return errorAnswer(kNullId, kInvalidRequest, "Invalid Request");
  }
  auto batch = std::make_shared<Batch>();
  batch->answers.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // A call that went to a worker settles its own slot; everything else is answered here.
    if (auto now = handleMessage(messages[i], (*texts)[i], batch, i)) {
      // Workers may already be settling other slots of this batch, so even the reader's own
      // answers are stored under the lock.
      std::lock_guard lock(batch->mutex);
      batch->answers[i] = std::move(now);
    }
  }
  // Let go of the reader's hold: the array is complete now unless calls are still out.
  auto whole = batch->settle(0, std::nullopt);
  // No outer value means calls are still out, and the worker that settles the last one sends the
  // array. An empty inner value means no message needed an answer.
  if (whole && *whole) return std::move(**whole);
  return std::nullopt;
}

std::optional<json::Value> Server::handleMessage(const json::Value& message, std::string_view text,
                                                 const std::shared_ptr<Batch>& batch,
                                                 std::size_t slot) {
  const json::Object* o = message.object();
  if (!o) return errorAnswer(kNullId, kInvalidRequest, "Invalid Request");

  const bool hasId = o->contains("id");
  std::optional<rawToken> id;
  if (hasId) id = readToken(at(message, "id"), rawMember(text, "id"));
  const std::string& rawId = id ? id->raw : kNullId;

  if (!o->contains("method")) {
    // An answer to a request of ours; the server sends none, so there is nothing to match.
    if (hasId && (o->contains("result") || o->contains("error"))) return std::nullopt;
    return errorAnswer(rawId, kInvalidRequest, "Invalid Request");
  }
  const json::Value& method = at(message, "method");
  if (folivane::text(at(message, "jsonrpc")) != "2.0" || !method.isString() || (hasId && !id)) {
    return errorAnswer(rawId, kInvalidRequest, "Invalid Request");
  }
  if (!hasId) {
    handleNotification(message, *method.string());
    return std::nullopt;
  }
  return handleRequest(message, text, *method.string(), rawId, id->key, batch, slot);
}

std::optional<json::Value> Server::handleRequest(const json::Value& message, std::string_view text,
                                                 std::string_view method, const std::string& rawId,
                                                 const std::string& key,
                                                 const std::shared_ptr<Batch>& batch,
                                                 std::size_t slot) {
  if (method != "initialize" && method != "ping" && method != "tools/list" &&
      method != "tools/call") {
    return errorAnswer(rawId, kMethodNotFound, "Method not found");
  }
  const json::Value& params = at(message, "params");
  if (!params.isNull() && !params.isObject()) {
    return errorAnswer(rawId, kInvalidParams, "Invalid params: params must be an object");
  }
  if (method == "ping") return answer(rawId, "result", json::Value(json::Object{}));
  if (method == "tools/list") {
    // The whole list goes in one page, so no cursor was ever given out.
    if (!at(params, "cursor").isNull())
      return errorAnswer(rawId, kInvalidParams, "Invalid params: unknown cursor");
    return answer(rawId, "result", hasTypedResults(revision_) ? typedListing_ : listing_);
  }
  if (method == "tools/call") return startCall(params, text, rawId, key, batch, slot);

  // initialize: never inside a batch; the client's version when it is one of ours, otherwise
  // our newest.
  if (batch) return errorAnswer(rawId, kInvalidRequest, "Invalid Request");
  const json::Value& asked = at(params, "protocolVersion");
  if (!asked.isString()) {
    return errorAnswer(rawId, kInvalidParams, "Invalid params: protocolVersion must be a text");
  }
  std::string_view chosen = kProtocolVersions[0];
  for (const std::string_view v : kProtocolVersions) {
    if (v == *asked.string()) chosen = v;
  }
  revision_ = std::string(chosen);
  json::Object capabilities{{"tools", json::Object{{"listChanged", false}}}};
  json::Object info{{"name", identity_.name}, {"version", identity_.version}};
  json::Object result;
  result.emplace("protocolVersion", chosen);
  result.emplace("capabilities", std::move(capabilities));
  result.emplace("serverInfo", std::move(info));
  result.emplace("instructions", identity_.instructions);
  return answer(rawId, "result", json::Value(std::move(result)));
}

void Server::handleNotification(const json::Value& message, std::string_view method) {
  if (method != "notifications/cancelled") return;
  // The key is built the same way as for the request's own id, so the two compare equal. A
  // requestId that has no key is ignored.
  if (auto key = keyOf(at(at(message, "params"), "requestId"))) cancel(*key);
}

std::optional<json::Value> Server::startCall(const json::Value& params, std::string_view text,
                                             const std::string& rawId, const std::string& key,
                                             const std::shared_ptr<Batch>& batch,
                                             std::size_t slot) {
  const json::Value& name = at(params, "name");
  if (!name.isString())
    return errorAnswer(rawId, kInvalidParams, "Invalid params: name must be a text");
  const auto tool = byName_.find(*name.string());
  if (tool == byName_.end())
    return errorAnswer(rawId, kInvalidParams, "Unknown tool: " + *name.string());

  auto call = std::make_shared<Call>();
  call->rawId = rawId;
  call->key = key;
  call->tool = tool->second;
  call->batch = batch;
  call->slot = slot;
  call->typed = hasTypedResults(revision_);
  const auto rawParams = rawMember(text, "params");
  const auto rawArguments = rawParams ? rawMember(*rawParams, "arguments") : std::nullopt;
  call->arguments = rawArguments ? std::string(*rawArguments) : std::string("{}");
  const auto rawMeta = rawParams ? rawMember(*rawParams, "_meta") : std::nullopt;
  if (auto token = readToken(at(at(params, "_meta"), "progressToken"),
                             rawMeta ? rawMember(*rawMeta, "progressToken") : std::nullopt)) {
    call->progressToken = std::move(token->raw);
  }
  {
    std::lock_guard lock(callsMutex_);
    inFlight_.emplace(key, call);
  }
  if (workers_.empty()) return runCall(call);
  // Counted before a worker can take it, so that its batch cannot be settled early.
  if (batch) {
    std::lock_guard lock(batch->mutex);
    ++batch->pending;
  }
  bool queued = false;
  {
    std::lock_guard lock(queueMutex_);
    if (queue_.size() < kMaxWaitingCalls) {
      queue_.push_back(call);
      queued = true;
    }
  }
  if (queued) {
    queueChanged_.notify_one();
    return std::nullopt;
  }
  {
    std::lock_guard lock(callsMutex_);
    forget(call);
  }
  if (batch) {
    std::lock_guard lock(batch->mutex);
    --batch->pending;  // never the last: the reader still holds the batch
  }
  return answer(rawId, "result", busyResult());
}

// Compares the call itself and not just the key, because several calls may share one key. Does
// nothing when the call is no longer in the table.
void Server::forget(const std::shared_ptr<Call>& call) {
  auto [first, last] = inFlight_.equal_range(call->key);
  for (auto it = first; it != last; ++it) {
    if (it->second == call) {
      inFlight_.erase(it);
      break;
    }
  }
}

std::optional<json::Value> Server::runCall(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard lock(callsMutex_);
    if (call->cancelled) {
      forget(call);
      return std::nullopt;
    }
  }
  callContext context;
  context.cancel = call->cancel;
  context.typed = call->typed;
  if (call->progressToken) {
    struct Throttle {
      std::mutex mutex;
      std::chrono::steady_clock::time_point last;
      std::uint64_t done = 0;
      bool sent = false;
    };
    auto throttle = std::make_shared<Throttle>();
    context.progress = [this, call, throttle](std::uint64_t done, std::uint64_t total) {
      if (call->cancel->cancelled()) return;
      {
        std::lock_guard lock(throttle->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (throttle->sent && done <= throttle->done) return;
        // Byte counts are thinned out; a few steps (a total of at most kProgressSteps) are each
        // told, so that a host sees as many notices as the total announces.
        if (throttle->sent && done < total && total > kProgressSteps &&
            now - throttle->last < kProgressInterval) {
          return;
        }
        throttle->sent = true;
        throttle->done = done;
        throttle->last = now;
      }
      const json::Fields params{{"progressToken", json::Raw{*call->progressToken}},
                                {"progress", static_cast<double>(done)},
                                {"total", static_cast<double>(total)}};
      emit(json::compact(json::Value(json::Fields{
          {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}})));
    };
  }
  const toolResult result = call->tool->handler(context, call->arguments);
  json::Value reply = answer(call->rawId, "result", toolResultJSON(result));
  std::lock_guard lock(callsMutex_);
  forget(call);
  if (call->cancelled) return std::nullopt;
  return reply;
}

void Server::deliver(const Call& call, std::optional<json::Value> reply) {
  if (!call.batch) {
    if (reply) emit(json::compact(*reply));
    return;
  }
  // Settled even when there is no reply, because the batch counts the calls that are out and not
  // the answers.
  if (auto whole = call.batch->settle(call.slot, std::move(reply)); whole && *whole) {
    emit(json::compact(**whole));
  }
}

// Works in steps that each hold one lock: mark the calls in the table, take the waiting ones out
// of the queue, then forget and deliver those. A key that matches nothing has no effect.
void Server::cancel(const std::string& key) {
  std::vector<std::shared_ptr<Call>> named;
  {
    std::lock_guard lock(callsMutex_);
    auto [first, last] = inFlight_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // The flag holds back the answer; the token tells a handler that is already running.
      it->second->cancelled = true;
      it->second->cancel->cancel();
      named.push_back(it->second);
    }
  }
  // A cancelled call that is still waiting leaves the queue now and makes room at once.
  std::vector<std::shared_ptr<Call>> dropped;
  {
    std::lock_guard lock(queueMutex_);
    for (const auto& call : named) {
      // Being found in the queue decides who cleans up. A call removed here can no longer reach a
      // worker, so this thread must forget it and settle its batch; one not found is already with
      // a worker, and runCall and deliver do both.
      if (auto it = std::find(queue_.begin(), queue_.end(), call); it != queue_.end()) {
        queue_.erase(it);
        dropped.push_back(call);
      }
    }
  }
  if (dropped.empty()) return;
  {
    std::lock_guard lock(callsMutex_);
    for (const auto& call : dropped) forget(call);
  }
  for (const auto& call : dropped) deliver(*call, std::nullopt);
  queueChanged_.notify_all();
}

// The newline is joined on first so that the sink gets the whole line in one call. Messages are
// dropped when no sink is set, and after the first failed write.
void Server::emit(std::string_view message) {
  std::string whole;
  whole.reserve(message.size() + 1);
  whole.append(message);
  whole.push_back('\n');
  std::lock_guard lock(outMutex_);
  if (!sink_ || outFailed_) return;
  if (!sink_(whole)) outFailed_ = true;
}

bool Server::outputFailed() const {
  std::lock_guard lock(outMutex_);
  return outFailed_;
}

void Server::workerLoop() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The queue is tested, not stopping_, so calls accepted before finish are still taken and
      // run.
      if (queue_.empty()) return;  // stopping, and nothing left to answer
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(*call, runCall(call));
  }
}

// Setting the flag under the queue lock keeps a worker from missing the wake-up between its test
// and its wait. A second call finds workers_ empty and joins nothing, so the destructor may follow
// an earlier finish. It must not run on a worker, which would then join itself.
void Server::finish() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void Server::abandon() {
  {
    std::lock_guard lock(callsMutex_);
    // Waiting calls stay in the queue: the workers still take each one, and runCall drops it
    // because of the flag, so batches are settled as usual.
    for (auto& [key, call] : inFlight_) {
      call->cancelled = true;
      call->cancel->cancel();
    }
  }
  finish();
}

}  // namespace folivane::mcp
