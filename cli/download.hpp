#pragma once
// The `download` command's transfer: checks --out, saves the archive and prints the result.

#include <string_view>

#include "base/result.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "service/client.hpp"

namespace folivane::cli {

// Reads "out" and "version_" from the options, saves the document's archive with
// `service::saveBundle` and emits {"bytes": size, "saved": the --out text} through `emit` (which
// reads only the "json" flag). Errors: those of `service::saveBundle` ("usage", "output_exists",
// "download", plain failures), then a failed write of the result.
Status downloadBundle(const service::client& c, std::string_view id, const options& opts,
                      Output& out);

}  // namespace folivane::cli
