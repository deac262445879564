#pragma once
// The service client: checks the service URL once, then turns each call into one HTTPS
// exchange with the program's headers, reads a bounded JSON answer and maps every failure to
// the cliError the user sees. Nothing is retried.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "service/config.hpp"
#include "service/http.hpp"

namespace folivane::service {

// Query keys to values; encoded in ascending key order.
using Query = std::multimap<std::string, std::string>;

inline constexpr std::size_t kMaxAnswerBytes = 33554432;

// The error of a request that got no answer because it could not be sent whole (no
// connection, TLS, a body that stopped).
Error networkError();

// The error of a request that went out whole and got no answer (the time limit, a connection cut
// while waiting): the service may have acted on it. The message tells a read from a change.
Error unansweredError(std::string_view method);

// How one kind of request authenticates, names itself and fails when nothing answers.
struct exchangeRules {
  enum class key { whenSet, always, never };
  enum class agentName { own, commandLine, none };
  key authorization = key::whenSet;  // "Authorization: Bearer KEY"
  agentName agent = agentName::own;  // own: `callOptions::agent()`; none: libcurl's default
  std::string contentType;           // sent only when not empty
  bool background = false;           // never cancelled by the call's token
  // The answer body is streamed (a download): the time limit counts time without progress.
  bool streamed = false;
  Error unreachable = networkError();  // the error when no answer arrived
  // The error when the whole request went out and no answer came; absent: `unreachable`.
  std::optional<Error> unanswered;
};

// What belongs to one call rather than to the run: how it is cancelled, where its bytes are
// reported, the name it goes by and a time limit of its own. Every request takes one (an empty
// record: not cancellable, no progress, the command line's user agent, the client's limit). The
// tool server makes one per tool call; the operations add the progress of an upload or a download.
struct callOptions {
  std::shared_ptr<const CancelToken> cancel;  // optional: cancels every request of the call
  // Optional: the bytes of a streamed upload sent so far, or of a downloaded archive received.
  std::function<void(std::uint64_t)> progress;
  std::string userAgent;  // empty: "folivane-cli/<version>"
  // A time limit of its own for each exchange of the call; absent: the client's.
  std::optional<std::chrono::milliseconds> limit;

  std::string_view agent() const;
};

// What is fixed for the run: the service's URL and key, the DNS and TLS session caches that
// every exchange shares, and the time limit. Cheap to copy; only read once built, so calls on
// several threads share one.
struct client {
  config cfg;                          // URL without trailing "/", key possibly empty
  std::shared_ptr<SharedCaches> http;  // shared by every exchange of the run
  // The time limit of each exchange: of the whole; for an exchange that streams a body (an
  // upload, a download) the stretch in which at least `http::slowBytes` must move, and for an
  // upload also the time its answer has once the body went out. `newClient` sets it.
  std::chrono::milliseconds limit{http::kTimeoutMs};

  // One request. Errors: "request", "network", "response", "redirect", "invalid_response", and
  // for a status of 400 or above the service's own code and message (the key redacted in both).
  Result<json::Value> send(std::string_view method, std::string_view path, const Query& query,
                           BodySource* body, std::string_view contentType,
                           const callOptions& call = {}) const;

  // The JSON form: an absent body sends none; a present one is sent as compact JSON.
  Result<json::Value> request(std::string_view method, std::string_view path,
                              const Query& query = {}, const json::Value* body = nullptr,
                              const callOptions& call = {}) const;

  // The one road of every request: sets the headers as `rules` say (the user agent from
  // `call`), binds the exchange to the call's cancellation token unless the rules ask for a
  // background one, applies the call's time limit and progress, runs it, and maps what happened
  // before any answer. Errors: the library's or libcurl's refusal ("request", 1, the same for
  // every request), `rules.unreachable` when no answer arrived (no connection, TLS, the time
  // limit, a cancellation, a failed body before the answer), or `rules.unanswered` when it was
  // given and the whole request had gone out.
  Result<http::outcome> exchange(http::request req, const exchangeRules& rules,
                                 const callOptions& call = {}) const;
};

// Validates the service URL, and takes the time limit (the default, or shorter as
// kTestTimeLimitVariable asks, base/timelimit.hpp). Errors: "api_url" (not an origin; plain HTTP
// off loopback).
Result<client> newClient(std::string_view url, std::string_view key);

// "?k=v&..." for a non-empty query, keys ascending, values form-encoded; empty otherwise.
std::string encodeQuery(const Query& query);

}  // namespace folivane::service
