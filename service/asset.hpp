#pragma once
// Catalogue assets (a template's exemplar page): fetched without credentials, only from the
// service's own origin, and bounded in size.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "service/client.hpp"

namespace folivane::service {

inline constexpr std::size_t kMaxAssetBytes = 16777216;  // 16 MiB
inline constexpr int kMaxAssetRequests = 5;              // the first request and four redirects

// Downloads a catalogue asset and returns its bytes. The URL (and every redirect target) must
// have the scheme and host:port of the client's base URL, byte for byte, and no user
// information; no Authorization header is ever sent and the User-Agent is always the command
// line's. Up to four redirects within the origin are followed.
// Errors: "asset_origin" (another origin, 1), "asset_download" (no answer, a status other than
// 200, more than 16 MiB; 1), plain errors when the request cannot be made or the body breaks off.
Result<std::string> publicAsset(const client& c, std::string_view url);

}  // namespace folivane::service
