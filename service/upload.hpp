#pragma once
// The bundle upload: one multipart/form-data request whose body is produced while libcurl sends
// it. The "meta" part comes first, then one part per collected file, each file re-opened and
// re-checked just before its part and copied straight into the transfer buffer, so no file is
// ever held in memory whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "bundle/files.hpp"
#include "service/client.hpp"
#include "service/http.hpp"

namespace folivane::service {

inline constexpr std::string_view kFileChanged = "file_changed";
inline constexpr std::string_view kChangedWhileUploading =
    "A bundle file changed while uploading; check before trying again";

// A fresh multipart boundary: 48 hexadecimal digits from the kernel's random source.
// Error: a plain failure when no random bytes can be had.
Result<std::string> newBoundary();

// A form field or file name as it stands between the double quotes of a Content-Disposition
// header: every double quote and backslash preceded by a backslash. Names holding a carriage
// return or a line feed are refused by `upload` before anything is sent, so they never get here.
std::string quoteFormName(std::string_view name);

// Whether a name can be sent in a part header at all (it holds no CR and no LF).
bool formNameAllowed(std::string_view name);

// The framing before a file's bytes: the delimiter line and the part's two headers, field name
// "file:" + rel and file name the last element of rel, both quoted with `quoteFormName`.
std::string filePartHeader(std::string_view boundary, std::string_view rel);

// The multipart body, pulled piece by piece by the HTTP exchange. Each file is opened with
// `openLocal` just before its part header and read through a bound of Size + 1 bytes. The first
// failure ends the body: read() returns it (so the exchange aborts) and failure() keeps it.
// Failures: those of `openLocal` ("file_changed", "bundle_read"); "file_changed" with the
// "while uploading" message when a file yields more or fewer bytes than collected; a plain
// failure when reading a file fails.
class MultipartBody final : public BodySource {
 public:
  MultipartBody(std::string boundary, std::string metaJson,
                const std::vector<bundle::localFile>& files);

  Result<std::size_t> read(char* buf, std::size_t n) override;

  // The producer's failure, if the body ended on one.
  const std::optional<Error>& failure() const { return failure_; }
  // "multipart/form-data; boundary=" and the boundary.
  std::string contentType() const;

 private:
  // Queues the next piece of framing: a file's part header (after opening it) or the closing
  // boundary; returns false when the body is complete.
  Result<bool> advance();
  Error fail(Error error);

  std::string boundary_;
  const std::vector<bundle::localFile>& files_;
  std::size_t next_ = 0;  // the next file to open
  std::string text_;      // framing waiting to be sent
  std::size_t textPos_ = 0;
  Fd file_;  // the file being copied, if any
  const bundle::localFile* current_ = nullptr;
  std::int64_t copied_ = 0;
  bool closed_ = false;  // the closing boundary has been queued
  std::optional<Error> failure_;
};

// POSTs the bundle to `path` (no query): "meta" as compact JSON (members sorted), then every
// file in list order as "file:" + Rel with the last element of Rel as its file name. Returns the
// service's answer object. Errors, in this precedence: a failure of the body, which stopped it
// (see MultipartBody; any "file_changed" is told with kChangedWhileUploading), whatever the
// exchange reported after it; otherwise the exchange's own failure (those of `client::send`);
// before anything is sent, "invalid_path" (2) for a file name holding CR or LF and a plain
// failure when "meta" cannot be encoded or no boundary can be made.
Result<json::Value> upload(const client& c, std::string_view path,
                           const std::vector<bundle::localFile>& files, const json::Value& meta,
                           const callOptions& call = {});

}  // namespace folivane::service
