#pragma once
// The bundle plan: what the service would do with a collected bundle. Every file is mapped to
// the path it would be served under, unsafe, colliding and unsupported paths are refused, the
// account's limits are applied and the entry page is chosen. Nothing is read or sent.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "bundle/files.hpp"

namespace folivane::bundle {

// One finding about a bundle.
struct issue {
  std::string Code;
  std::optional<std::string> Path;  // absent for findings about the whole bundle
  std::string Message;
};

struct bundlePlan {
  std::string Entry;                         // "index.html" when an entry page was chosen
  std::map<std::string, std::string> Paths;  // collected Rel -> served path, planned files only
  std::int64_t Bytes = 0;                    // total size of the planned files
  std::vector<issue> Errors;                 // findings that block publishing, in order found
  std::vector<issue> Warnings;               // findings that do not
};

// The result of `normalizePath`: the served path, or an empty path and the reason it failed.
struct normalized {
  std::string path;
  std::string reason;
};

// The path a collected path is served under: backslashes become "/", the text goes to NFC and
// leading "./" are removed, then the path rules apply (no empty or absolute path, no control
// characters, none of < > : " | ? *, no empty, "." or ".." segment, no segment longer than 200
// UTF-16 units or ending in a space or dot). Has no error result: a refused path carries its
// reason.
normalized normalizePath(std::string_view rel);

// Plans a collected bundle (in its collected order) against the limits. Has no error result:
// every problem becomes an issue ("empty_bundle", "too_many_files", "invalid_path",
// "duplicate_path", "unsupported_type", "file_too_large", "bundle_too_large", "missing_entry",
// "ambiguous_entry"; the warning "entry_renamed"). `counted` is the number of files collected
// when it is more than `files` holds (a walk that kept records only up to the limit); -1: all of
// them are there.
bundlePlan planBundle(const std::vector<localFile>& files, std::int64_t maxFiles,
                      std::int64_t maxFileBytes, std::int64_t maxBundleBytes,
                      std::int64_t counted = -1);

// Whether a finding is one of the limits' ("too_many_files", "file_too_large",
// "bundle_too_large"), which an account with higher limits may lift.
bool limitIssue(const issue& finding);

// The content type the serving policy gives a served path (by the text after its last dot,
// lower-cased), or empty when it serves no such type.
std::string_view servedType(std::string_view served);

// Why each collected file that the plan does not serve is refused: its error in `plan.Errors`
// ("invalid_path", "duplicate_path" or "unsupported_type"), by the file's Rel. The pointers are
// into `plan`.
std::map<std::string, const issue*, std::less<>> refusals(const std::vector<localFile>& files,
                                                          const bundlePlan& plan);

// An issue as the record {"code", "path", "message"} in that order, an absent path as null.
// The second form takes the texts over instead of copying them.
json::Value issueJson(const issue& finding);
json::Value issueJson(issue&& finding);

}  // namespace folivane::bundle
