#include "service/asset.hpp"

#include "base/build_config.hpp"
#include "service/http.hpp"
#include "service/url.hpp"

namespace folivane::service {

namespace {

// Same scheme and host:port as the base URL, and no user information.
bool sameOrigin(const urlParts& base, std::string_view url) {
  const auto u = parseURL(url);
  return u && u->hasAuthority && !u->hasUserInfo && u->scheme == base.scheme &&
         u->hostPort == base.hostPort;
}

bool followable(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<std::string> publicAsset(const client& c, std::string_view url) {
  const auto base = parseURL(c.cfg.URL);
  if (!base || !sameOrigin(*base, url)) {
    return problem("asset_origin", "Catalog asset must be on the configured service origin", 1);
  }
  std::string target(url);
  for (int made = 1;; ++made) {
    std::string body;
    http::Exchange ex;
    ex.method = "GET";
    ex.url = target;
    // Never the key: the asset is public, and a redirect must not carry credentials anywhere.
    ex.headers.push_back("User-Agent: " + std::string(kCliUserAgent));
    ex.sink = [&body](std::string_view piece) {
      const std::size_t room = kMaxAssetBytes + 1 - body.size();
      body.append(piece.substr(0, room));
      return piece.size() < room;
    };
    const http::Outcome out = http::perform(*c.http, ex);
    if (out.setupError) return *out.setupError;
    if (!out.answered) return problem("asset_download", "Cannot download catalog asset", 1);
    if (followable(out.status) && !out.location.empty() && made < kMaxAssetRequests &&
        sameOrigin(*base, out.location)) {
      target = out.location;
      continue;
    }
    if (out.status != 200) {
      return problem("asset_download", "Catalog asset returned HTTP " + std::to_string(out.status),
                     1);
    }
    if (body.size() > kMaxAssetBytes) {
      return problem("asset_download", "Catalog asset exceeds 16 MB", 1);
    }
    if (out.failed) return Error::plain("read catalog asset: the transfer broke off");
    return body;
  }
}

}  // namespace folivane::service
