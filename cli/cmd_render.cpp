// The render command: a local bundle or a published document loaded in headless Chromium under
// the sandbox, and the report of what the page did.
#include <chrono>
#include <string>

#include "cli/cmd_sharing.hpp"
#include "cli/handlers.hpp"
#include "ops/render.hpp"
#include "preview/report.hpp"

namespace folivane::cli {

namespace {

constexpr std::int64_t kMaxTimeoutSeconds = 86400;

// An integer option within bounds.
Result<std::int64_t> bounded(const options& opts, std::string_view name, std::int64_t fallback,
                             std::int64_t low, std::int64_t high) {
  if (!opts.has(name)) return fallback;
  auto n = opts.integer(name);
  if (!n) return n.error();
  if (*n < low || *n > high) {
    return problem("usage",
                   "--" + std::string(name) + " must be between " + std::to_string(low) + " and " +
                       std::to_string(high),
                   2);
  }
  return *n;
}

}  // namespace

Status cmdRender(context& c) {
  const bool published = c.opts.has("document");
  if (auto n = required(c.opts.args, published ? 1 : 2); !n) return n;
  ops::renderRequest req;
  if (published) {
    req.documentId = c.opts.value("document");
    if (req.documentId.empty()) return problem("usage", "--document needs a document id", 2);
    if (c.opts.has("version_")) {
      auto version = c.opts.integer("version_");
      if (!version) return version.error();
      req.version = *version;
    }
  } else {
    req.path = c.opts.args[1];
  }
  auto width = bounded(c.opts, "width", 1280, 200, 4096);
  if (!width) return width.error();
  auto height = bounded(c.opts, "height", 800, 200, 4096);
  if (!height) return height.error();
  req.width = *width;
  req.height = *height;
  req.fullPage = c.opts.flag("full-page");
  req.offline = c.opts.flag("offline");
  req.screenshotFile = c.opts.value("screenshot");
  if (c.opts.has("screenshot") && req.screenshotFile.empty()) {
    return problem("usage", "--screenshot needs a file name", 2);
  }
  if (c.opts.has("timeout")) {
    auto span = duration(c.opts.value("timeout"));
    if (!span) return span.error();
    if (!*span) return problem("usage", "--timeout must be a duration such as 30s or 2m", 2);
    if (**span < 1 || **span > kMaxTimeoutSeconds) {
      return problem("usage", "--timeout must be at least 1s and at most 1d", 2);
    }
    req.timeout = std::chrono::seconds(**span);
  }
  const bool json = c.opts.flag("json") || !c.out.isTerminal();
  Output err(2);
  req.warn = [&err, json](const bundle::issue& w) { (void)err.write(preview::line(w, json)); };
  // SIGINT, SIGTERM and SIGHUP end the run as usual; the browser registered the end of its
  // process group and the removal of its profile with the program's signal clean-up.
  auto report = ops::render(*c.client, req);
  if (!report) return report.error();
  if (auto shown = emit(c.out, ops::reportJSON(*report), c.opts, ops::reportText(*report));
      !shown) {
    return shown;
  }
  if (report->errors() > 0) return ops::pageErrors(*report);
  return {};
}

}  // namespace folivane::cli
