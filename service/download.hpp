#pragma once
// Saving a stored version of a document as a tar archive. The answer is streamed into an
// exclusively created temporary file beside the output, flushed, and then given the output
// name as a hard link, so an existing file is never replaced and no partial file is ever seen.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "service/client.hpp"

namespace folivane::service {

inline constexpr std::int64_t kMaxBundleDownloadBytes = 67108864;
inline constexpr std::string_view kDownloadTempPrefix = ".folivane-download-";

// Fetches GET /v1/documents/{id}/bundle?download=1[&version=V] (the version only when not
// empty, sent as typed) with "Authorization: Bearer KEY" (also for an empty key) and no
// User-Agent, and saves it under `out` (as the user wrote it). Returns the archive's size.
// `call.progress`, when set, is told the bytes received so far after each piece is written.
// Errors: "usage" (2) when `out` is empty; "output_exists" (2) when anything is at `out` or it
// cannot be examined (no request is made then); "download" (1) when the exchange fails, the
// answer is not status 200 with Content-Type exactly "application/x-tar", the transfer fails or
// exceeds 64 MiB, or `out` cannot be linked without replacing something; a plain failure when
// the temporary file cannot be created, flushed or closed. The temporary name is removed on
// every way out.
Result<std::int64_t> saveBundle(const client& c, std::string_view id, std::string_view version,
                                const std::string& out, const callOptions& call = {});

// Reads the same archive as it arrives, handing each piece to `sink` and keeping none of it: the
// answer is never written anywhere or held whole. At most `maxBytes` are read: an answer that
// announces more is refused before any of its body, one that brings more is stopped there. The
// whole transfer, not only each stretch of it, has the call's time limit, and it is bound to the
// call's cancellation token. Errors: "download" (1) when no answer came, when it is not a tar
// archive ("Bundle unavailable; check access and version"), when the transfer failed or was cut
// off, or when it did not end within the time limit; "archive_too_large" (1) past `maxBytes`;
// "not_found" (5) for a 404 answer; the sink's own failure, which stops the transfer.
Status streamBundle(const client& c, std::string_view id, std::string_view version,
                    std::int64_t maxBytes, const std::function<Status(std::string_view)>& sink,
                    const callOptions& call = {});

}  // namespace folivane::service
