#pragma once
// The account's limits as the local plan applies them, and the rule that a request needs a key.

#include <cstdint>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bundle/prepare.hpp"
#include "service/client.hpp"

namespace folivane::ops {

// A count the service sent, as an integer: the fraction dropped toward zero, 0 when it is not a
// number, values beyond the 64-bit range stopped at its ends.
std::int64_t wholeNumber(const json::Value& value);

// The limits in a GET /v1/limits answer: "files", and "document_bytes" for both byte limits.
bundle::planLimits limitsFrom(const json::Value& answer);

// GET /v1/limits. Errors: the client's.
Result<bundle::planLimits> accountLimits(const service::client& c,
                                         const service::callOptions& call = {});

// Fails with "authentication" / "No API key. Set FOLIVANE_API_KEY or run folivane init
// --key-stdin" (3) when the client has no key: the rule of every request that needs one.
Status requireKey(const service::client& c);

}  // namespace folivane::ops
