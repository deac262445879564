#include "mcp/protocol.hpp"

#include <chrono>
#include <cmath>

#include "mcp/rawjson.hpp"

namespace folivane::mcp {

namespace {

// Calls accepted but not yet started; the reader waits for room beyond this.
constexpr std::size_t kMaxWaitingCalls = 64;
// The least time between two progress notices of one call.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

bool isWhole(double d) { return std::isfinite(d) && std::floor(d) == d; }

// A request identifier or progress token as sent (`raw`, for echoing) and as compared (`key`).
// Only texts and whole numbers qualify.
bool readToken(const json::Value& value, std::optional<std::string_view> rawText, std::string& raw,
               std::string& key) {
  if (const std::string* s = value.string()) {
    raw = json::compact(value);
    key = "s" + *s;
    return true;
  }
  if (value.isNumber() && isWhole(number(value)) && rawText) {
    raw = std::string(*rawText);
    key = "n" + json::formatNumber(number(value));
    return true;
  }
  return false;
}

// The comparison key of a notice's request identifier, or nothing when it cannot name one.
std::optional<std::string> keyOf(const json::Value& value) {
  if (const std::string* s = value.string()) return "s" + *s;
  if (value.isNumber() && isWhole(number(value))) return "n" + json::formatNumber(number(value));
  return std::nullopt;
}

}  // namespace

struct Server::Call {
  std::string rawId;
  std::string key;
  const servedTool* tool = nullptr;
  std::string arguments;
  std::optional<std::string> progressToken;  // as sent
  std::shared_ptr<service::CancelToken> cancel = std::make_shared<service::CancelToken>();
  bool cancelled = false;  // guarded by callsMutex_
};

Server::Server(identity identity, std::vector<servedTool> tools)
    : identity_(std::move(identity)), tools_(std::move(tools)) {
  json::Array listed;
  for (const auto& t : tools_) {
    byName_.emplace(t.name, &t);
    listed.push_back(t.listing);
  }
  json::Object result;
  result.emplace("tools", std::move(listed));
  listing_ = json::compact(json::Value(std::move(result)));
}

Server::~Server() { abandon(); }

void Server::start(Sink sink, std::size_t workers) {
  {
    std::lock_guard lock(outMutex_);
    sink_ = std::move(sink);
  }
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

std::string Server::resultLine(std::string_view rawId, const json::Value& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += rawId;
  out += R"(,"result":)";
  out += json::compact(result);
  out += '}';
  return out;
}

std::string Server::errorLine(std::string_view rawId, int code, std::string_view message) {
  json::Object error;
  error.emplace("code", code);
  error.emplace("message", message);
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += rawId;
  out += R"(,"error":)";
  out += json::compact(json::Value(std::move(error)));
  out += '}';
  return out;
}

std::optional<std::string> Server::handleLine(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return errorLine("null", kParseError, "Parse error");
  const json::Value& message = *parsed;
  const json::Object* o = message.object();
  if (!o) return errorLine("null", kInvalidRequest, "Invalid Request");

  std::string rawId = "null";
  std::string key;
  const bool hasId = o->contains("id");
  const bool validId = hasId && readToken(at(message, "id"), rawMember(line, "id"), rawId, key);
  if (!validId) rawId = "null";

  if (!o->contains("method")) {
    // An answer to a request of ours; the server sends none, so there is nothing to match.
    if (hasId && (o->contains("result") || o->contains("error"))) return std::nullopt;
    return errorLine(rawId, kInvalidRequest, "Invalid Request");
  }
  const json::Value& method = at(message, "method");
  if (text(at(message, "jsonrpc")) != "2.0" || !method.isString() || (hasId && !validId)) {
    return errorLine(rawId, kInvalidRequest, "Invalid Request");
  }
  if (!hasId) {
    handleNotification(message, *method.string());
    return std::nullopt;
  }
  return handleRequest(message, line, *method.string(), rawId, key);
}

std::optional<std::string> Server::handleRequest(const json::Value& message, std::string_view line,
                                                 std::string_view method, const std::string& rawId,
                                                 const std::string& key) {
  if (method != "initialize" && method != "ping" && method != "tools/list" &&
      method != "tools/call") {
    return errorLine(rawId, kMethodNotFound, "Method not found");
  }
  const json::Value& params = at(message, "params");
  if (!params.isNull() && !params.isObject()) {
    return errorLine(rawId, kInvalidParams, "Invalid params: params must be an object");
  }
  if (method == "ping") return resultLine(rawId, json::Value(json::Object{}));
  if (method == "tools/list") {
    return R"({"jsonrpc":"2.0","id":)" + rawId + R"(,"result":)" + listing_ + "}";
  }
  if (method == "tools/call") return startCall(params, line, rawId, key);

  // initialize: the client's version when it is one of ours, otherwise our newest.
  const std::string& asked = text(at(params, "protocolVersion"));
  std::string_view chosen = kProtocolVersions[0];
  for (const std::string_view v : kProtocolVersions) {
    if (v == asked) chosen = v;
  }
  json::Object tools;
  tools.emplace("listChanged", false);
  json::Object capabilities;
  capabilities.emplace("tools", std::move(tools));
  json::Object info;
  info.emplace("name", identity_.name);
  info.emplace("version", identity_.version);
  json::Object result;
  result.emplace("protocolVersion", chosen);
  result.emplace("capabilities", std::move(capabilities));
  result.emplace("serverInfo", std::move(info));
  result.emplace("instructions", identity_.instructions);
  return resultLine(rawId, json::Value(std::move(result)));
}

void Server::handleNotification(const json::Value& message, std::string_view method) {
  if (method != "notifications/cancelled") return;
  if (auto key = keyOf(at(at(message, "params"), "requestId"))) cancel(*key);
}

std::optional<std::string> Server::startCall(const json::Value& params, std::string_view line,
                                             const std::string& rawId, const std::string& key) {
  const json::Value& name = at(params, "name");
  if (!name.isString()) return errorLine(rawId, kInvalidParams, "Invalid params: name must be a text");
  const auto tool = byName_.find(*name.string());
  if (tool == byName_.end()) return errorLine(rawId, kInvalidParams, "Unknown tool: " + *name.string());

  auto call = std::make_shared<Call>();
  call->rawId = rawId;
  call->key = key;
  call->tool = tool->second;
  const auto rawParams = rawMember(line, "params");
  const auto rawArguments = rawParams ? rawMember(*rawParams, "arguments") : std::nullopt;
  call->arguments = rawArguments ? std::string(*rawArguments) : std::string("{}");
  const json::Value& meta = at(params, "_meta");
  const auto rawMeta = rawParams ? rawMember(*rawParams, "_meta") : std::nullopt;
  std::string token;
  std::string tokenKey;
  if (readToken(at(meta, "progressToken"), rawMeta ? rawMember(*rawMeta, "progressToken") : std::nullopt,
                token, tokenKey)) {
    call->progressToken = std::move(token);
  }
  {
    std::lock_guard lock(callsMutex_);
    inFlight_.emplace(key, call);
  }
  if (workers_.empty()) return runCall(call);
  {
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait(lock, [&] { return queue_.size() < kMaxWaitingCalls || stopping_; });
    queue_.push_back(std::move(call));
  }
  queueChanged_.notify_all();
  return std::nullopt;
}

std::optional<std::string> Server::runCall(const std::shared_ptr<Call>& call) {
  const auto forget = [&] {
    auto [first, last] = inFlight_.equal_range(call->key);
    for (auto it = first; it != last; ++it) {
      if (it->second == call) {
        inFlight_.erase(it);
        break;
      }
    }
  };
  {
    std::lock_guard lock(callsMutex_);
    if (call->cancelled) {
      forget();
      return std::nullopt;
    }
  }
  callContext context;
  context.cancel = call->cancel;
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
        if (throttle->sent && done < total && now - throttle->last < kProgressInterval) return;
        throttle->sent = true;
        throttle->done = done;
        throttle->last = now;
      }
      json::Object params;
      params.emplace("progress", static_cast<double>(done));
      params.emplace("total", static_cast<double>(total));
      std::string text = json::compact(json::Value(std::move(params)));
      // The token goes in as it was sent.
      text.insert(1, R"("progressToken":)" + *call->progressToken + ",");
      emit(R"({"jsonrpc":"2.0","method":"notifications/progress","params":)" + text + "}");
    };
  }
  const toolResult result = call->tool->handler(context, call->arguments);
  std::string answer = resultLine(call->rawId, toolResultJSON(result));
  std::lock_guard lock(callsMutex_);
  forget();
  if (call->cancelled) return std::nullopt;
  return answer;
}

void Server::cancel(const std::string& key) {
  std::lock_guard lock(callsMutex_);
  auto [first, last] = inFlight_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    it->second->cancelled = true;
    it->second->cancel->cancel();
  }
}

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
      if (queue_.empty()) return;  // stopping, and nothing left to answer
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    queueChanged_.notify_all();
    if (auto answer = runCall(call)) emit(*answer);
  }
}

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
    for (auto& [key, call] : inFlight_) {
      call->cancelled = true;
      call->cancel->cancel();
    }
  }
  finish();
}

}  // namespace folivane::mcp
