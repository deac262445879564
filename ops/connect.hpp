#pragma once
// Connecting with a one-use setup link: the link is read from an input (standard input), never
// from the command line, redeemed at the service for an API key, and the key is saved with the
// service URL. The key is never shown.

#include <cstddef>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace folivane::ops {

inline constexpr std::size_t kMaxSetupLinkBytes = 4096;

struct connectRequest {
  std::string serviceURL;    // --url when given, else the loaded URL, exactly as typed
  bool setupStdin = false;   // whether --setup-stdin was given
  int input = 0;             // where the link is read from
  // Called just before the link is read when `input` is a terminal, to tell the person at it
  // what to do.
  std::function<void()> prompt;
};

// Checks the flag, then that FOLIVANE_API_KEY is not set, then reads at most 4096 bytes and
// redeems them. Returns the connection's record ({"config", "connected", "document_id",
// "label"}). Errors, in that order: "usage" (2) without --setup-stdin, "config" (2) with
// FOLIVANE_API_KEY set, "setup" (2) when the input cannot be read or is longer than 4096 bytes,
// then those of `service::redeemSetupLink`.
Result<json::Value> connect(const connectRequest& req);

}  // namespace folivane::ops
