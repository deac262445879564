#pragma once
// Setup-link redemption: a one-use setup link is checked locally, its token is exchanged at the
// service for an API key, and the key is saved with the service URL.

#include <cstddef>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace folivane::service {

inline constexpr std::size_t kSetupTokenBytes = 43;

// Redeems the setup link `linkText` (surrounding white space allowed) and saves the new key
// together with `serviceURL` exactly as given. Returns the connection's record:
// {"config":…,"connected":true,"document_id":…,"label":…}. Neither the link nor its token ever
// appears in the result or in an error.
// Errors, checked in this order: "setup" (not a setup link, another origin: 2), "api_url" (from
// newClient, 2), "setup" (the redemption failed or gave no key: 1), "config_write" (1).
Result<json::Value> redeemSetupLink(std::string_view serviceURL, std::string_view linkText);

}  // namespace folivane::service
