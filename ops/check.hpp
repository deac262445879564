#pragma once
// The `check` operation: the local preparation of a bundle against the account's limits (or a
// fallback), with the entry page scanned. Nothing is sent but, when asked, the request for the
// account's limits.

#include <string_view>

#include "base/result.hpp"
#include "bundle/prepare.hpp"
#include "service/client.hpp"

namespace folivane::ops {

// Where `check` takes its limits from.
struct checkLimits {
  bool askService = false;      // GET /v1/limits when the client has a key
  bundle::planLimits fallback;  // without a key, when the service is not asked or does not answer
};

// The command line's: the account's limits, else 100 files and 10485760 bytes.
inline constexpr checkLimits kAccountCheck{true, {100, 10485760}};
// The tool server's: always 25 files and 5242880 bytes, no request.
inline constexpr checkLimits kOfflineCheck{false, {25, 5242880}};

// The bound of a preparation for a call: records only up to the limit, and the call's
// cancellation seen by the walk.
bundle::prepareBound walkBound(const service::callOptions& call);

// Validates the bundle at `path` without sending it (an empty path is refused first; past the
// file limit the files are only counted, see bundle::prepareBound). The entry page is analysed only
// when the plan has no errors. Errors: those of bundle::prepareBundle; a failed limits request is
// not one (the fallback applies).
Result<bundle::preparedBundle> check(const service::client& c, std::string_view path,
                                     const checkLimits& from,
                                     const service::callOptions& call = {});

}  // namespace folivane::ops
