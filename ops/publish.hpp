#pragma once
// Publishing a bundle as a new document or as a new version of one: the account's limits, the
// local preparation, then one streamed upload. The command line and the tool server both go
// this way; only the "meta" object they build differs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bundle/files.hpp"
#include "ops/check.hpp"
#include "service/client.hpp"

namespace folivane::ops {

// Told the bytes of the upload sent so far and the upload's total; never more than the total.
using progressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct publishRequest {
  std::string path;      // the local file or folder
  std::string endpoint;  // "/v1/documents", or the versions path of the document
  // Builds the upload's "meta" object once the plan has passed; its failure ends the
  // operation before anything is sent.
  std::function<Result<json::Value>()> meta;
};

// The total of an upload: the sum of the collected file sizes. The multipart framing around
// them (a few hundred bytes per file and the "meta" part) is not counted.
std::uint64_t uploadTotal(const std::vector<bundle::localFile>& files);

// What an upload of the bundle at `path` would send: GET /v1/limits, collect, plan, and the
// entry page read back. Errors, in that order: the limits request's, collectFiles',
// "bundle_invalid" (2) with the message of the plan's first error, readLocal's.
Result<bundle::preparedBundle> prepareUpload(const service::client& c, std::string_view path,
                                             const service::callOptions& call = {});

// `prepareUpload`, then build "meta" and upload. Returns the
// service's answer. Errors, in that order: the limits request's, collectFiles', "bundle_invalid"
// (2) with the message of the plan's first error, readLocal's, the meta builder's, the upload's.
Result<json::Value> publish(const service::client& c, const publishRequest& req,
                            const progressSink& progress = {},
                            const service::callOptions& call = {});

}  // namespace folivane::ops
