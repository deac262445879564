#pragma once
// The bundle as the preview server sees it: the prepared plan, the lookup of a request path in
// it, and the hint that explains a request that finds nothing. Nothing here speaks HTTP, and no
// request path is ever joined to a file-system path: a path is served only when the plan holds
// it as a served path, and every hint comes from what was collected or listed in memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "bundle/files.hpp"
#include "bundle/plan.hpp"
#include "bundle/prepare.hpp"

namespace folivane::preview {

// Prepares the bundle (as `check` does without a key) each time it is called.
using Prepare = std::function<Result<bundle::preparedBundle>()>;

// Whether a plan error stops the preview: every error but those of the limits, which the
// account may lift (`bundle::limitIssue`).
bool refuses(const bundle::issue& error);

// Whether two collections hold the same files: names, sizes, identities, modification times.
bool sameFiles(const std::vector<bundle::localFile>& a, const std::vector<bundle::localFile>& b);

// A request path as sent, percent escapes decoded. Nothing is returned for a bad escape or for
// an escape that decodes to "/", "\", NUL or another control character, nor for a path that
// holds a backslash as it is; `why` then tells which.
std::optional<std::string> decodePath(std::string_view raw, std::string* why = nullptr);

// What a request for a path inside the bundle comes to.
struct lookup {
  const bundle::localFile* file = nullptr;  // the file to serve, when found
  std::string served;                       // its served path, or the path asked for
  std::string contentType;                  // the policy's type for the served path
  std::optional<std::string> hint;          // for a miss: why, when something explains it
};

class Site {
 public:
  // `prefix` is the path under which the bundle is served, "/" at both ends.
  Site(bundle::preparedBundle first, std::string root, std::string prefix, Prepare prepare);
  // The index views the plan's texts, which a move keeps in place and a copy would not.
  Site(Site&&) = default;
  Site& operator=(Site&&) = default;
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::string& prefix() const { return prefix_; }
  const bundle::preparedBundle& current() const { return current_; }

  // Whether a request path below the prefix asks for the entry page; such a request (a reload)
  // prepares the bundle again first.
  bool isEntry(std::string_view rest) const;

  // The file served at `rest`, a decoded path below the prefix ("" is the entry page), or the
  // hint for a miss.
  lookup find(std::string_view rest);

  // The hint for a request outside the prefix, or nothing when it needs no report (the
  // browser's own request for /favicon.ico).
  std::optional<std::string> outsideHint(std::string_view decodedPath);

  // Prepares the bundle again; adopts the new preparation when the collected files differ.
  // Returns the issues not seen before (new warnings and errors) or the preparation's failure.
  Result<std::vector<bundle::issue>> refresh();

  // Opens the file of a lookup as collected; on a change the bundle is prepared again and the
  // path looked up once more. `found` is updated to what was finally served or missed.
  Result<Fd> open(lookup& found, std::vector<bundle::issue>& news);

 private:
  void index();
  void indexMisses();
  void remember(const bundle::issue& finding, std::vector<bundle::issue>* news);
  std::optional<std::string> missHint(std::string_view rest);
  std::optional<std::string> skippedHint(std::string_view rest);
  std::optional<std::string> looseHint(std::string_view rest);

  std::string root_;
  std::string prefix_;
  Prepare prepare_;
  bundle::preparedBundle current_;
  // Served path (a view of the plan's own text) -> file index.
  std::unordered_map<std::string_view, std::size_t> served_;
  // For the hints, made at the first miss: lower-cased NFC -> served path, and collected or
  // normalised path -> why that file is not served.
  bool missesIndexed_ = false;
  std::vector<std::string_view> sorted_;  // the served paths in byte order
  std::map<std::string, std::string, std::less<>> folded_;
  std::map<std::string, std::string, std::less<>> refused_;
  // Served paths by their name with percent escapes decoded and spaces dropped (`looseKey`).
  std::map<std::string, std::string, std::less<>> loose_;
  std::optional<std::map<std::string, bundle::uncollected, std::less<>>> skipped_;  // listed lazily
  std::set<std::string, std::less<>> seen_;  // issues already reported
};

}  // namespace folivane::preview
