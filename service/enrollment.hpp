#pragma once
// Setup-link redemption: a one-use link read from standard input is checked locally, its token
// is exchanged at the service for an API key, and the key is saved with the service URL.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::service {

// Reads a descriptor to its end, but never more than `limit` bytes; a caller that passes its
// own maximum plus one can tell an oversized input by the length. Interrupted reads are
// resumed. Error: a plain error naming the failed read.
Result<std::string> readBounded(int fd, std::size_t limit);

inline constexpr std::size_t kMaxSetupLinkBytes = 4096;
inline constexpr std::size_t kSetupTokenBytes = 43;

// Redeems the setup link found on `input` (standard input for `connect --setup-stdin`) and
// saves the new key together with `serviceURL` exactly as given. `setupStdin` is whether the
// flag --setup-stdin was given; `loadedKey` is accepted for symmetry with the other setup
// commands and not used. On success returns the one compact JSON line to print (line feed
// included): {"config":…,"connected":true,"document_id":…,"label":…}; the caller writes it.
// Neither the link nor its token ever appears in the result or in an error.
// Errors, checked in this order: "usage" (no --setup-stdin, 2), "config" (FOLIVANE_API_KEY set,
// 2), "setup" (input unreadable or over 4096 bytes, not a setup link, another origin: 2; the
// redemption failed or gave no key: 1), "api_url" (from newClient, 2), "config_write" (1).
Result<std::string> enroll(std::string_view serviceURL, std::string_view loadedKey,
                           bool setupStdin, int input = 0);

}  // namespace folivane::service
