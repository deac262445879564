#pragma once
// The dispatch of tool calls whose arguments passed the size, decoding and schema checks, and
// the eight tools.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "service/client.hpp"

namespace folivane::mcp {

// Receives the progress of a long call: units done so far and the total (bytes of an upload).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A call argument, or null when the call does not carry it.
const json::Value& arg(const json::Object& args, std::string_view name);

// How one tool is run: with the run's client, the call's options, its arguments and where its
// progress goes.
using ToolFunction = Result<json::Value> (*)(const service::client&, const service::callOptions&,
                                             const json::Object&, const ProgressFn&);

// One tool of the local server: its name as the catalogue lists it, whether it needs the key,
// and its function.
struct toolRoute {
  std::string_view name;
  bool needsKey;
  ToolFunction run;
};

// The one table of the local tools, in catalogue order, then the opt-in ones; a test checks it
// against the catalogues.
std::span<const toolRoute> toolRoutes();

// Routes one call by tool name, with the run's client and the call's own options, and returns the
// tool's result object. Errors: "unknown_tool" (2); "authentication" (3) for a tool that needs the
// service's account while the client has no key (every tool but the catalogue and the check);
// "missing_argument" (2) for an argument that the chosen action needs; "not_found" (5) for a
// comment that a reading names but the document lacks; "invalid_update" and "bundle_invalid" (2)
// from the publish tool; the client's failures unchanged; the file collection, reading and upload
// failures of the publish and check tools.
Result<json::Value> callMCPTool(const service::client& c, const service::callOptions& call,
                                std::string_view name, const json::Object& args,
                                const ProgressFn& progress = {});

// "folivane_check": validates a local file or folder offline with the free-tier limits and
// reports at most five errors and five warnings. Errors: those of collecting the files and of
// reading the entry page again.
Result<json::Value> checkTool(const service::client& c, const service::callOptions& call,
                              const json::Object& args, const ProgressFn& progress);

// "folivane_publish": plans the bundle against the account's limits and uploads it as a new
// document or as a new version. Reports the upload's progress to `progress` when given. Errors:
// "missing_argument", "invalid_update", "bundle_invalid" (2), the client's and the upload's
// failures, those of collecting the files and of reading the entry page back.
Result<json::Value> publishTool(const service::client& c, const service::callOptions& call,
                                const json::Object& args, const ProgressFn& progress);

// "folivane_diff" (offered with `mcp --render`): what a publish would change or what a version
// changed, as the diff command compares them. Errors: "missing_argument" (2) without path and
// version, "invalid_arguments" (2) for against with a path, and those of `ops::diff`.
Result<json::Value> diffTool(const service::client& c, const service::callOptions& call,
                             const json::Object& args, const ProgressFn& progress);

// The member of a tool's result object that carries a picture (PNG, base64) or an array of
// them: the handler takes it out of the text and sends each as an image item of the result.
inline constexpr std::string_view kPictureMember = "_picture";

// "folivane_render" (offered with `mcp --render`): the page of a local bundle or a published
// document loaded in headless Chromium; the report, its findings cut to the result's bound and
// counted in "findings_omitted", and with "screenshot" the picture (kPictureMember). Progress
// notices while the browser starts and the page loads; cancelling the call ends the browser.
// Errors: "missing_argument" (2) unless exactly one of path and document_id is given;
// "invalid_arguments" (2) for version with path; those of ops::render.
Result<json::Value> renderTool(const service::client& c, const service::callOptions& call,
                               const json::Object& args, const ProgressFn& progress);
// Ends the browsers that renders kept warm (the session is over).
void endRenderBrowsers();

}  // namespace folivane::mcp
