#pragma once
// The `render` operation: a local bundle served in-process by the preview server, or a
// published document opened through an editor preview, loaded in headless Chromium under the
// sandbox; the report says what the page did (violations, missing files, failed requests,
// exceptions, console errors) and what it is (title, URL, timings, size), with a picture when
// asked. The command line and the tool server both go this way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bundle/plan.hpp"
#include "ops/findings.hpp"
#include "ops/render_report.hpp"
#include "service/client.hpp"

namespace folivane::browser {
class Browser;
class Page;
}  // namespace folivane::browser

namespace folivane::ops {

// The tallest full-page picture, in pixels.
inline constexpr std::int64_t kMaxPictureHeight = 16384;
// A picture kept in memory (for the tool server): its longer side and its base64 size at most.
inline constexpr std::int64_t kInlinePictureSide = 2000;
inline constexpr std::size_t kInlinePictureBytes = 1024 * 1024;

// The steps of a render, in order.
enum class renderStep { starting, loading, picture };

// A browser kept running between renders of one caller (a tool session, a watch): each render
// opens its pages in contexts of their own, so that nothing of one render reaches the next.
// Used by one render at a time; ended on destruction, by end(), or by a render that failed.
class WarmBrowser {
 public:
  WarmBrowser();
  WarmBrowser(const WarmBrowser&) = delete;
  WarmBrowser& operator=(const WarmBrowser&) = delete;
  ~WarmBrowser();

  bool running() const { return browser_ != nullptr; }
  // Closes the last render's pages (their contexts go with all they held) and opens the next
  // render's first page ahead of it, in a context of its own with its domains enabled, while
  // nothing else is asked of the browser (between renders); a browser that fails at it is
  // ended. Nothing when no browser runs.
  void prepare();
  // Ends the browser and removes its profile (nothing when none runs).
  void end();

 private:
  friend struct warmAccess;
  std::unique_ptr<browser::Browser> browser_;
  std::unique_ptr<browser::Page> spare_;              // the next render's first page, opened ahead
  std::vector<std::unique_ptr<browser::Page>> done_;  // the last render's, closed by prepare
};

// The picture file of one view when several are asked: "page.png" becomes "page-390x844.png".
std::string pictureFileFor(const std::string& file, const renderView& view);

struct renderRequest {
  std::string path;                     // a local file or folder; or
  std::string documentId;               // a published document (needs the key)
  std::optional<std::int64_t> version;  // with documentId
  std::int64_t width = 1280;            // the one view when `views` is empty
  std::int64_t height = 800;
  std::vector<renderView> views;  // each rendered with its own findings (and picture)
  bool fullPage = false;
  bool offline = false;                      // only 127.0.0.1 resolves
  std::chrono::milliseconds timeout{30000};  // from start to report
  std::string screenshotFile;                // write the picture here (it must not exist)
  bool inlinePicture = false;                // keep the picture, scaled down, in the report
  // Kept within this many base64 bytes together, over all the views.
  std::size_t inlinePictureBytes = kInlinePictureBytes;
  // When given, the browser is taken from it (started in it when none runs) and left running.
  WarmBrowser* warm = nullptr;
  // Checked while waiting: an error ends the render (every way out ends the browser).
  std::function<Status()> interrupted;
  // Told each step as it begins.
  std::function<void(renderStep)> progress;
  // Told the bundle's warnings as the preview server finds them (path form only).
  std::function<void(const bundle::issue&)> warn;
};

// Renders the page. Errors: "usage" (2) when neither or both of path and documentId are given;
// the bundle's ("bundle_invalid" and the file errors, as serve refuses them); the key rule and
// the preview request's, for a document; "no_preview_url" (1) when the grant has no URL;
// "browser_missing" (1); plain failures of the browser (did not start, ended, did not answer,
// wrote garbage), of the time limit and of the picture; "output_exists" (2) when the picture's
// file exists; the interruption's error.
Result<renderReport> render(const service::client& c, const renderRequest& req,
                            const service::callOptions& call = {});

// The same for every view of the request (or the one of width x height), all loaded together
// in one browser; one report a view, in the views' order. Errors: render's, and "usage" (2)
// for a view given twice.
Result<std::vector<renderReport>> renderViews(const service::client& c, const renderRequest& req,
                                              const service::callOptions& call = {});

}  // namespace folivane::ops
