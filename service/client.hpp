#pragma once
// The service client: checks the service URL once, then turns each call into one HTTPS
// exchange with the program's headers, reads a bounded JSON answer and maps every failure to
// the cliError the user sees. Nothing is retried.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The error of a request that got no answer.
Error networkError();

// How one kind of request authenticates, names itself and fails when nothing answers.
struct exchangeRules {
  enum class key { whenSet, always, never };
  enum class agentName { own, commandLine, none };
  key authorization = key::whenSet;  // "Authorization: Bearer KEY"
  agentName agent = agentName::own;  // own: `client::agent()`; none: libcurl's default
  std::string contentType;           // sent only when not empty
  bool background = false;           // never cancelled by the copy's token
  Error unreachable = networkError();  // the error when no answer arrived
};

// A client record is cheap to copy: copies share the connection pool. The tool server makes
// one copy per call with its own cancellation token and user agent.
struct client {
  config cfg;                              // URL without trailing "/", key possibly empty
  std::shared_ptr<Pool> http;              // connection pool shared by all copies
  std::shared_ptr<const CancelToken> ctx;  // optional: cancels every request of this copy
  std::string userAgent;                   // empty: "folivane-cli/<version>"
  // Optional: the bytes of a streamed upload sent so far, or of a downloaded archive received.
  std::function<void(std::uint64_t)> progress;

  // One request. Errors: "request", "network", "response", "redirect", "invalid_response", and
  // for a status of 400 or above the service's own code and message (the key redacted).
  Result<json::Value> send(std::string_view method, std::string_view path, const Query& query,
                           BodySource* body, std::string_view contentType) const;

  // The JSON form: an absent body sends none; a present one is sent as compact JSON.
  Result<json::Value> request(std::string_view method, std::string_view path,
                              const Query& query = {}, const json::Value* body = nullptr) const;

  std::string_view agent() const;

  // The one road of every request: sets the headers as `rules` say, binds the exchange to this
  // copy's cancellation token unless the rules ask for a background one, runs it, and maps what
  // happened before any answer. Errors: the library's or libcurl's refusal ("request", 1, the
  // same for every request), `rules.unreachable` when no answer arrived (no connection, TLS,
  // the time limit, a cancellation, a failed body before the answer).
  Result<http::outcome> exchange(http::request req, const exchangeRules& rules) const;
};

// Validates the service URL. Errors: "api_url" (not an origin; plain HTTP off loopback).
Result<client> newClient(std::string_view url, std::string_view key);

// "?k=v&..." for a non-empty query, keys ascending, values form-encoded; empty otherwise.
std::string encodeQuery(const Query& query);

}  // namespace folivane::service
