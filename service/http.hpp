#pragma once
// One HTTP exchange over libcurl. libcurl (with OpenSSL and its other dependencies) is loaded
// with dlopen at the first exchange, so commands that make no request never pay for it; the
// library found is checked then, and one error tells what is missing or too old.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace folivane::service {

// Cancels the requests bound to it; safe to trigger from any thread.
class CancelToken {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

// A request body produced while it is sent. read() fills up to n bytes and returns how many
// (0 at the end), or an error that aborts the exchange.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// The DNS cache and the TLS session cache that every exchange of a run shares (connections
// themselves are never reused).
class SharedCaches;
std::shared_ptr<SharedCaches> newSharedCaches();

namespace http {

inline constexpr long kTimeoutMs = 120000;
// A streamed body must move at least this many bytes in each stretch of kTimeoutMs.
inline constexpr std::uint64_t kSlowBytes = 1024;

// The bytes that must move within a stretch of `limitMs`: kSlowBytes in kTimeoutMs, in
// proportion for a shorter stretch, and at least one.
std::uint64_t slowBytes(long limitMs);

// What to send. The headers are complete: nothing is added but what libcurl needs to frame the
// body.
struct request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // a fixed body
  BodySource* source = nullptr;      // or a streamed body, sent chunked
  // Receives the answer body piece by piece; returning false stops the transfer.
  std::function<bool(std::string_view)> sink;
  // Called once the final status line and its headers arrived, before any of the body, with
  // the status, the Content-Type as received and the length the answer announces (-1 when it
  // announces none); returning false stops the transfer there.
  std::function<bool(long status, std::string_view contentType, std::int64_t length)> onAnswer;
  const CancelToken* cancel = nullptr;
  std::function<void(std::uint64_t sent)> progress;  // bytes of the body sent so far
  // The time limit in milliseconds. An exchange without a streamed body has it for the whole.
  // One that streams a body (`streamed`) fails when fewer than `slowBytes(limitMs)` move in any
  // stretch of `limitMs` (bytes still queued in the socket count once the peer takes them); when
  // it is the request's body that streams, the answer then has `limitMs` from the moment the
  // body has gone out.
  long limitMs = kTimeoutMs;
  bool streamed = false;
};

// What came back from an exchange that could be started.
struct outcome {
  bool answered = false;     // a final status line and its headers arrived
  bool failed = false;       // the transfer ended on an error
  bool sinkStopped = false;  // the sink or onAnswer asked to stop
  bool cancelled = false;
  long status = 0;
  std::string contentType;           // the Content-Type header as received (trimmed)
  std::string location;              // a redirect's target, resolved against the request URL
  std::optional<Error> sourceError;  // the streamed body failed
  bool requestSent = false;          // the whole request went out, its body included
  bool timedOut = false;             // the exchange ended on its time limit
};

// Runs one exchange. Errors, before anything is sent: the library cannot be used
// (`libraryError`), or libcurl refused a handle or an option ("request", 1, naming it).
Result<outcome> perform(SharedCaches& caches, const request& req);

// The one error for a library that cannot be used: "request" (1), "Cannot construct request:"
// followed by `reason`, the loader's message (which names the library).
Error libraryError(std::string_view reason);

// Opens the file `soname` as libcurl on its own (not the library the exchanges use), binds every
// entry point, then closes it again. Error: `libraryError` with the loader's reason or the
// missing entry point.
Status probeLibrary(const char* soname);

}  // namespace http
}  // namespace folivane::service
