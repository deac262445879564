#pragma once
// A DevTools connection over the browser's pipe: commands are sent with ids of our own and their
// answers matched to them; events are handed, by method name, to whoever subscribed. A session
// is the connection and the id of one attached target. Every wait has a deadline, and every
// wait also ends when the caller's interruption check says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/launch.hpp"
#include "browser/message.hpp"

namespace folivane::browser {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The longest message kept; a longer one is skipped (an answer so skipped fails its command).
// Pictures larger than this are diverted to a file as they arrive (Connection::call's `data`).
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

class Connection {
 public:
  using Handler = std::function<void(const json::Value& params, const std::string& sessionId)>;

  Connection(Process& process, std::size_t maxMessage = kMaxMessageBytes)
      : process_(process), reader_(maxMessage) {}

  // Subscribes to an event under `owner` (a page's session id, or empty); a later subscription
  // of the same owner to the same method replaces the earlier one. Every owner's handler of a
  // method is told its events.
  void on(std::string method, Handler handler, const std::string& owner = {}) {
    handlers_[std::move(method)][owner] = std::move(handler);
  }
  // Drops every subscription of `owner` (a page that is done: its handlers may hold what is gone).
  void off(const std::string& owner);

  // Drops the events of `method` from now on without reading them (a stream turned off whose
  // backlog is still in the pipe), counting those that begin with one of `counted` after the
  // method (a params prefix such as "\"type\":\"error\"").
  void mute(std::string method, std::vector<std::string> counted = {});
  // How many muted events were counted.
  std::int64_t mutedCount() const { return mutedCount_; }
  // Reads every event again and forgets the count (a kept browser's next render).
  void unmute() {
    muted_.clear();
    counted_.clear();
    mutedCount_ = 0;
  }

  // Checked about every 50 ms while waiting: an error (an interrupt, a cancelled call) ends the
  // wait with that error.
  std::function<Status()> interrupted;

  // Sends a command (with `sessionId` when not empty) and waits for its answer, dispatching the
  // events that arrive meanwhile. With `data`, the answer's base64 "data" member is decoded to
  // it as it arrives and the result holds "data" empty. Returns the answer's "result". Errors
  // (plain): the browser's refusal ("the browser refused METHOD: MESSAGE"); no answer by
  // `deadline`; the browser gone or writing something that is not the protocol; an answer too
  // large; the interruption's error.
  Result<json::Value> call(std::string_view method, json::Value params, std::string_view sessionId,
                           Deadline deadline, const Base64Decoder::Sink* data = nullptr);

  // Sends a command without waiting for its answer (which is dropped when it comes).
  Status post(std::string_view method, json::Value params, std::string_view sessionId);

  // Why the last call failed, for a caller that can try again otherwise.
  enum class failure { none, timeLimit, tooLarge, refused, other };
  failure lastFailure() const { return lastFailure_; }

  // Reads and dispatches messages until `done()` holds (true) or `until` passes (false). Errors:
  // as call's.
  Result<bool> pumpUntil(const std::function<bool()>& done, Deadline until);

 private:
  Result<std::int64_t> send(std::string_view method, json::Value params,
                            std::string_view sessionId);
  // Waits up to `until` for input and handles what arrived. Errors: as call's.
  Status pumpOnce(Deadline until);
  Status handle(const frame& f);
  Error gone() const;

  Process& process_;
  MessageReader reader_;
  std::int64_t nextId_ = 1;
  std::int64_t awaited_ = 0;  // the id of the command being waited for
  failure lastFailure_ = failure::none;
  std::map<std::int64_t, json::Value> answers_;  // answers to awaited commands, whole
  std::map<std::string, std::map<std::string, Handler>, std::less<>> handlers_;
  std::vector<std::string> muted_;    // '{"method":"M"' prefixes
  std::vector<std::string> counted_;  // whole prefixes of the muted events that are counted
  std::int64_t mutedCount_ = 0;
};

// One attached target: every command carries its session id.
class Session {
 public:
  Session(Connection& connection, std::string id) : connection_(connection), id_(std::move(id)) {}
  Result<json::Value> call(std::string_view method, json::Value params, Deadline deadline,
                           const Base64Decoder::Sink* data = nullptr) {
    return connection_.call(method, std::move(params), id_, deadline, data);
  }
  const std::string& id() const { return id_; }

 private:
  Connection& connection_;
  std::string id_;
};

}  // namespace folivane::browser
