/*
 * Fetches one asset into memory, following redirects itself so that each target passes the same
 * origin test as the first URL before anything is requested from it. The loop makes one request
 * per round through client::exchange; a round ends in a new target, an error or the finished
 * bytes.
 */
#include "service/asset.hpp"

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
  exchangeRules rules;
  // Never the key: the asset is public, and a redirect must not carry credentials anywhere.
  rules.authorization = exchangeRules::key::never;
  rules.agent = exchangeRules::agentName::commandLine;
  rules.background = true;
  rules.unreachable = problem("asset_download", "Cannot download catalog asset", 1);
  for (int made = 1;; ++made) {
    std::string body;
    http::request req;
    req.url = target;
    req.sink = [&body](std::string_view piece) {
      // Takes up to one byte more than the limit, so that an asset of exactly 16777216 bytes can
      // be told from a larger one. Returning false stops the transfer.
      const std::size_t room = kMaxAssetBytes + 1 - body.size();
      body.append(piece.substr(0, room));
      return piece.size() < room;
    };
    auto out = c.exchange(std::move(req), rules);
    if (!out) return out.error();
    // On the fifth request a redirect is no longer followed and falls through to the status error
    // below.
    if (followable(out->status) && !out->location.empty() && made < kMaxAssetRequests &&
        sameOrigin(*base, out->location)) {
      target = out->location;
      continue;
    }
    if (out->status != 200) {
      return problem("asset_download", "Catalog asset returned HTTP " + std::to_string(out->status),
                     1);
    }
    // Checked before the failed flag, since a transfer stopped by the sink may be flagged too and
    // should be reported as too large.
    if (body.size() > kMaxAssetBytes) {
      return problem("asset_download", "Catalog asset exceeds 16 MB", 1);
    }
    if (out->failed) return Error::plain("read catalog asset: the transfer broke off");
    return body;
  }
}

}  // namespace folivane::service
