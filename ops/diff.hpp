#pragma once
// What a publish would change, or what a version changed: the files added, removed and changed
// between a stored version of a document and a local bundle (prepared as `update` prepares it),
// or between two stored versions. Stored versions are read as their archives stream by, never
// saved and never held whole; only the texts a patch needs are kept, each within its bound.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bundle/prepare.hpp"
#include "service/client.hpp"

namespace folivane::ops {

// A changed text file gets a patch when neither side is larger than this, nor has more lines
// than kPatchFileLines; past either, or past what kPatchHeldBytes still holds, it gets none and
// says so (`patchOmitted`). Each is decided before any work on the pair.
inline constexpr std::int64_t kPatchFileBytes = 4194304;
inline constexpr std::int64_t kPatchFileLines = 100000;
// All texts held for patches and all patches made, together, the most a patch may take
// (`patchBound`) counted while it is made.
inline constexpr std::int64_t kPatchHeldBytes = 67108864;

// What an archive of a stored version may hold beside the files a bundle within the limits has:
// the headers (each file's own and an extended one), counted for the file limit and this margin
// of entries past it, and the bytes of those headers, their paddings and the end of the archive.
inline constexpr std::int64_t kArchiveEntryMargin = 1000;
inline constexpr std::int64_t kArchiveEntryBytes = 1536;
inline constexpr std::int64_t kArchiveEndBytes = 11264;
// The file limit taken where the account's is not asked (two stored versions); the bytes are
// then the most `download` saves.
inline constexpr std::int64_t kArchiveFilesUnknownLimit = 10000;

struct diffRequest {
  std::string id;
  std::string path;          // the local file or folder; empty: two stored versions
  std::int64_t version = 0;  // the stored version; 0: the document's current one (path form)
  std::int64_t against = 0;  // two versions: the earlier one; 0: version - 1
  bool patch = false;        // unified differences of changed text files
};

struct fileDifference {
  std::string path;                  // the served path
  std::int64_t before = -1;          // its size before; -1 when it was added
  std::int64_t after = -1;           // its size after; -1 when it was removed
  std::optional<std::string> patch;  // with `patch`, for a text file within the bounds
  bool patchOmitted = false;         // with `patch`, a text file past the bounds: none was made
};

struct diffSide {
  std::int64_t version = 0;  // the stored version; 0 for the local bundle
  std::string path;          // the local bundle as given
  std::string entry;         // "index.html", or empty when it has no entry page
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

struct diffReport {
  diffSide before;  // the stored version (path form), or the earlier version
  diffSide after;   // the local bundle, or the later version
  std::vector<fileDifference> added, removed, changed;  // each sorted by path
  std::int64_t unchangedFiles = 0;
  std::int64_t unchangedBytes = 0;
  bool different() const { return !added.empty() || !removed.empty() || !changed.empty(); }
};

// Whether a served path names a text file that a patch may show (HTML, CSS, JavaScript, JSON,
// SVG, plain text, Markdown, WebVTT).
bool patchable(std::string_view path);

// Compares. Path form: the account's limits, collect, plan (a plan with errors fails with
// "bundle_invalid" as `update` does), the entry page read back; then GET /v1/documents/{id} (the
// current version) and the version's archive, each file compared byte for byte with the local
// one as it arrives. Two versions: GET /v1/documents/{id}, then the earlier version's archive
// (SHA-256 of each file), the later one's, and with patches the earlier one's again for the
// texts that changed. Every archive read is bounded (`archiveBounds`): its bytes, its entries,
// each header, and its time (the call's limit, for the whole transfer). Errors: those of the
// preparation; the service's (an unknown document: "not_found", 5); "not_found" (5) for an
// unknown version; "usage" (2) for version 1 without an earlier one; "download" (1) when an
// archive cannot be had, is cut off or does not arrive within the time limit;
// "archive_too_large" (1) for one past its bounds; "unsafe_archive" and "invalid_archive" (1)
// for an archive that holds what a bundle never does; "file_changed" when a local file changed
// while it was compared. A failure is never a partial report.
Result<diffReport> diff(const service::client& c, const diffRequest& req,
                        const service::callOptions& call = {});

// What one archive read may take: its headers and its bytes in all.
struct archiveBounds {
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
};

// The bounds of an archive of a bundle planned within `limits` (its "files" and "bytes"), each
// sum stopped far below overflow; and those where the limits are not known.
archiveBounds boundsFor(const bundle::planLimits& limits);
archiveBounds unknownLimitBounds();

// {"added": [{"path", "size"}], "removed": [...], "changed": [{"path", "before", "after",
// "patch"?, "patch_omitted": "too large"?}], "unchanged": {"files", "bytes"}, "before"/"after":
// {"version" or "path", "entry", "files", "bytes"}, "different"}.
json::Value diffJson(const diffReport& report);

}  // namespace folivane::ops
