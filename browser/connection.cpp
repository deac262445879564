/*
 * Exchanges DevTools messages with a browser process: requests go out as JSON ended by a NUL byte,
 * and frames come back through reader_. A call sends its request, notes the id in awaited_ and
 * pumps until handle has put the answer with that id into answers_. Events reach their handlers
 * only while pumpOnce runs, on the thread that pumps. Since awaited_ holds a single id, answers to
 * other requests are dropped.
 */
#include "browser/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/platform.hpp"

namespace folivane::browser {

namespace {

// The longest single poll, so a quiet browser delays the next check of interrupted by about 50 ms
// at most.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

// Waits up to 40 times 25 ms, one second in all, then builds the error from whatever is known by
// then: how the process ended and its last complaint, each left out when empty.
Error Connection::gone() const {
  // The pipe closes a moment before the process is gone: wait a little for how it ended.
  for (int i = 0; i < 40 && !process_.ended(); ++i) ::usleep(25000);
  std::string message = "the browser ended unexpectedly";
  if (!process_.howItEnded().empty()) message += " (it " + process_.howItEnded() + ")";
  if (const std::string complaint = process_.lastComplaint(); !complaint.empty()) {
    message += ": " + complaint;
  }
  return Error::plain(message);
}

Result<std::int64_t> Connection::send(std::string_view method, json::Value params,
                                      std::string_view sessionId) {
  const std::int64_t id = nextId_++;
  json::Fields message{{"id", json::Value(id)}, {"method", json::Value(method)}};
  // A null params is sent as an empty object, so the field is present in every message.
  message.emplace_back("params", params.isNull() ? json::Value(json::Object{}) : std::move(params));
  if (!sessionId.empty()) message.emplace_back("sessionId", json::Value(sessionId));
  std::string text = json::compact(json::Value(std::move(message)));
  text.push_back('\0');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = sendNoSignal(process_.commands(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return gone();
      return Error::plain(std::string("cannot write to the browser: ") + std::strerror(errno));
    }
    // A write may take only part of the text; the loop goes on with the rest, since a message cut
    // short would run into the next one.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return id;
}

// The id is not kept in awaited_, so handle drops the browser's answer, even a refusal: success
// here means only that the request was written.
Status Connection::post(std::string_view method, json::Value params, std::string_view sessionId) {
  auto id = send(method, std::move(params), sessionId);
  if (!id) return id.error();
  return {};
}

// The prefixes are compared with raw text, so each counted string must match the start of the
// params exactly as the browser writes them. The quote after the method name keeps muting "A.b"
// from also muting "A.bc".
void Connection::mute(std::string method, std::vector<std::string> counted) {
  const std::string prefix = "{\"method\":\"" + method + "\"";
  for (const std::string& c : counted) counted_.push_back(prefix + ",\"params\":{" + c);
  muted_.push_back(prefix);
}

Status Connection::handle(const frame& f) {
  if (f.tooLarge) {
    if (f.id && *f.id == awaited_) {
      answers_[*f.id] = json::Value(json::Object{
          {"error", json::Value(json::Object{{"message", json::Value("the answer is too large")},
                                             {"tooLarge", json::Value(true)}})}});
    }
    return {};  // an over-long event is dropped
  }
  // A muted event is known by its first bytes (the browser writes "method" first) and never
  // parsed.
  for (const std::string& prefix : muted_) {
    if (f.text.compare(0, prefix.size(), prefix) != 0) continue;
    for (const std::string& c : counted_) {
      if (f.text.compare(0, c.size(), c) == 0) {
        ++mutedCount_;
        // One event adds at most one to the count, even when several counted prefixes match it.
        break;
      }
    }
    return {};
  }
  auto message = json::parse(f.text);
  if (!message || !message->isObject()) {
    return Error::plain("the browser wrote something that is not a DevTools message");
  }
  const json::Value& id = at(*message, "id");
  if (id.isNumber()) {
    const auto n = static_cast<std::int64_t>(number(id));
    // Also drops an answer that comes after its call has timed out, so answers_ does not collect
    // results nobody will fetch.
    if (n == awaited_) answers_[n] = std::move(*message);
    return {};
  }
  const std::string& method = text(at(*message, "method"));
  if (const auto it = handlers_.find(method); it != handlers_.end()) {
    const std::string& session = text(at(*message, "sessionId"));
    for (const auto& [owner, handler] : it->second) handler(at(*message, "params"), session);
  }
  return {};
}

// Removes the owner from every method and drops methods left without handlers. An owner must not
// do this from inside its own handler, because handle is still walking that map.
void Connection::off(const std::string& owner) {
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    it->second.erase(owner);
    it = it->second.empty() ? handlers_.erase(it) : std::next(it);
  }
}

Status Connection::pumpOnce(Deadline until) {
  if (interrupted) {
    if (auto s = interrupted(); !s) return s;
  }
  const auto now = Clock::now();
  // With 180 ms left this waits 50, with 30 left 30, and past the deadline 0, which still takes
  // what is ready.
  const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                               std::chrono::milliseconds(0), std::chrono::milliseconds(kSlice));
  // The browser's standard error is read as it comes, so that it never fills anything.
  pollfd p[2] = {{process_.events(), POLLIN, 0}, {process_.complaints(), POLLIN, 0}};
  const int ready = ::poll(p, process_.complaints() >= 0 ? 2 : 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return {};
    return Error::plain(std::string("cannot wait for the browser: ") + std::strerror(errno));
  }
  if (process_.complaints() >= 0 && p[1].revents != 0) process_.drainComplaints();
  // Success with nothing read; the caller's loop decides whether to go on. A hang-up also sets
  // revents, and the read below then finds the end of the stream.
  if (p[0].revents == 0) return {};
  char chunk[65536];
  const ssize_t n = ::read(process_.events(), chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    return Error::plain(std::string("cannot read from the browser: ") + std::strerror(errno));
  }
  if (n == 0) return gone();
  std::vector<frame> frames;
  if (auto s = reader_.feed(std::string_view(chunk, static_cast<std::size_t>(n)), frames); !s)
    return s;
  // One read can complete several messages; the first that fails leaves the rest of the batch
  // unhandled.
  for (const frame& f : frames) {
    if (auto s = handle(f); !s) return s;
  }
  return {};
}

// False means the time ran out, which is not an error. The condition is tested before the clock,
// so an answer that came in the last slice still counts.
Result<bool> Connection::pumpUntil(const std::function<bool()>& done, Deadline until) {
  while (!done()) {
    if (Clock::now() >= until) return false;
    if (auto s = pumpOnce(until); !s) return s.error();
  }
  return true;
}

Result<json::Value> Connection::call(std::string_view method, json::Value params,
                                     std::string_view sessionId, Deadline deadline,
                                     const Base64Decoder::Sink* data) {
  auto id = send(method, std::move(params), sessionId);
  if (!id) return id.error();
  awaited_ = *id;
  std::optional<Base64Decoder> decoder;
  if (data != nullptr) {
    decoder.emplace(*data);
    // The callback refers to the local decoder, so stopDiverting must run before this function
    // returns, on failure too.
    reader_.divert(*id, [&decoder](std::string_view text) { return decoder->feed(text); });
  }
  // Stays in force when pumping fails or the decoder rejects the end of the data; the outcomes
  // told apart below overwrite it.
  lastFailure_ = failure::other;
  auto got = pumpUntil([this, &id] { return answers_.count(*id) > 0; }, deadline);
  reader_.stopDiverting();
  awaited_ = 0;
  if (!got) return got.error();
  if (!*got) {
    lastFailure_ = failure::timeLimit;
    return Error::plain("the browser did not answer " + std::string(method) +
                        " within the time limit");
  }
  json::Value answer = std::move(answers_[*id]);
  answers_.erase(*id);
  if (const json::Value& error = at(answer, "error"); !error.isNull()) {
    lastFailure_ =
        at(error, "tooLarge") == json::Value(true) ? failure::tooLarge : failure::refused;
    return Error::plain("the browser refused " + std::string(method) + ": " +
                        text(at(error, "message")));
  }
  if (decoder) {
    if (auto s = decoder->finish(); !s) return s.error();
  }
  lastFailure_ = failure::none;
  return at(answer, "result");
}

}  // namespace folivane::browser
