#pragma once
// Downloading a stored version of a document as a tar archive.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ops/publish.hpp"
#include "service/client.hpp"

namespace folivane::ops {

// Saves the archive of document `id` (at `version` when not empty, as typed) under `out`, never
// replacing anything. `progress`, when set, is told the bytes received so far (the total is not
// known ahead: 0). Returns the archive's size. Errors: those of `service::saveBundle`.
Result<std::int64_t> download(const service::client& c, std::string_view id,
                              std::string_view version, const std::string& out,
                              const progressSink& progress = {},
                              const service::callOptions& call = {});

}  // namespace folivane::ops
