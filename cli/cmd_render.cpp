// The render command: a local bundle or a published document loaded in headless Chromium under
// the sandbox, and the report of what the page did.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "bundle/watch.hpp"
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

// A finding as the watch compares them: the view it was seen in, then what it says.
std::string findingLine(const ops::renderReport& r, const ops::finding& f, bool named) {
  std::string out = named ? "[" + r.view.name() + "] " : std::string();
  out += f.Severity + " " + f.Kind;
  if (f.File) {
    out += " " + plainLine(*f.File);
    if (f.Line) out += ":" + std::to_string(*f.Line);
    if (f.Line && f.Column) out += ":" + std::to_string(*f.Column);
  }
  return out + ": " + plainLine(f.Message);
}

json::Value findingJSON(const ops::renderReport& r, const ops::finding& f, bool named) {
  json::Fields one;
  if (named) one.emplace_back("view", r.view.name());
  one.emplace_back("kind", f.Kind);
  one.emplace_back("severity", f.Severity);
  one.emplace_back("message", f.Message);
  one.emplace_back("file", f.File ? json::Value(*f.File) : json::Value());
  one.emplace_back("line", f.Line ? json::Value(*f.Line) : json::Value());
  one.emplace_back("column", f.Column ? json::Value(*f.Column) : json::Value());
  return json::Value(std::move(one));
}

// What the watch saw last: each finding's line, with its value, counted.
struct watchState {
  std::map<std::string, std::pair<json::Value, int>> seen;
  int run = 0;
};

// Prints what changed since the last run: the findings that are new ("+ ..."), those gone
// ("- ..."), and one line of summary; or one JSON object a run.
Status printChanges(Output& out, bool json, watchState& state,
                    const std::vector<ops::renderReport>& reports, std::int64_t ms) {
  const bool named = reports.size() > 1;
  std::map<std::string, std::pair<json::Value, int>> now;
  std::vector<std::string> order;
  for (const ops::renderReport& r : reports) {
    for (const ops::finding& f : r.findings) {
      const std::string line = findingLine(r, f, named);
      auto [it, added] = now.try_emplace(line, findingJSON(r, f, named), 0);
      if (added) order.push_back(line);
      ++it->second.second;
    }
  }
  json::Array fresh;
  json::Array gone;
  std::string text;
  for (const std::string& line : order) {
    const int before = state.seen.count(line) > 0 ? state.seen[line].second : 0;
    for (int i = before; i < now[line].second; ++i) {
      text += "+ " + line + "\n";
      fresh.push_back(now[line].first);
    }
  }
  for (auto& [line, was] : state.seen) {
    const int after = now.count(line) > 0 ? now[line].second : 0;
    for (int i = after; i < was.second; ++i) {
      text += "- " + line + "\n";
      gone.push_back(was.first);
    }
  }
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  for (const ops::renderReport& r : reports) {
    errors += r.errors();
    warnings += r.warnings();
  }
  ++state.run;
  state.seen = std::move(now);
  if (json) {
    json::Fields line{{"run", json::Value(static_cast<std::int64_t>(state.run))},
                      {"new", json::Value(std::move(fresh))},
                      {"gone", json::Value(std::move(gone))},
                      {"errors", json::Value(errors)},
                      {"warnings", json::Value(warnings)},
                      {"title", json::Value(reports.front().title)},
                      {"ms", json::Value(ms)}};
    return out.write(json::compact(json::Value(std::move(line))) + "\n");
  }
  text += "run " + std::to_string(state.run) + ": " + std::to_string(fresh.size()) + " new, " +
          std::to_string(gone.size()) + " gone; " + std::to_string(errors) + " errors, " +
          std::to_string(warnings) + " warnings; \"" + plainLine(reports.front().title) + "\"; " +
          std::to_string(ms) + " ms\n";
  return out.write(text);
}

// Renders again whenever a file of the bundle changes, with the browser kept warm, until a
// signal ends the run (which ends the browser and removes its profile as any run's end does).
Status watchRender(context& c, ops::renderRequest req, bool json) {
  auto watch = bundle::ChangeWatch::start(req.path);
  if (!watch) return watch.error();
  ops::WarmBrowser warm;
  req.warm = &warm;
  watchState state;
  Output err(2);
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    auto reports = ops::renderViews(*c.client, req);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
    if (reports) {
      if (auto shown = printChanges(c.out, json, state, *reports, ms); !shown) return shown;
    } else {
      // No browser to start, or a request that cannot be rendered, ends the watch; a run that
      // fails otherwise (a file half written, a browser that ended) is told and the watch goes
      // on.
      const std::string& code = reports.error().code();
      if (code == "browser_missing" || code == "usage") return reports.error();
      (void)report(reports.error(), c.opts.args, err);
    }
    warm.prepare();  // the next run's page, opened while the files are waited for
    if (auto changed = watch->wait(std::chrono::milliseconds(100), nullptr); !changed) {
      return changed;
    }
  }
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
  const std::vector<std::string> viewports = c.opts.all("viewport");
  if (!viewports.empty() && (c.opts.has("width") || c.opts.has("height"))) {
    return problem("usage", "Give --viewport, or --width and --height, not both", 2);
  }
  for (const std::string& v : viewports) {
    auto view = ops::viewNamed(v);
    if (!view) {
      return problem("usage",
                     "--viewport must be WIDTHxHEIGHT, each from 200 to 4096, such as 390x844, "
                     "or phone",
                     2);
    }
    req.views.push_back(*view);
  }
  if (c.opts.flag("phone")) {
    // The phone's view beside the others, or beside the default desktop one.
    if (req.views.empty()) req.views.push_back(ops::renderView{req.width, req.height});
    req.views.push_back(ops::kPhoneView);
  }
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
  if (c.opts.flag("watch")) {
    if (published) return problem("usage", "--watch renders a local path, not --document", 2);
    if (c.opts.has("screenshot")) {
      return problem("usage", "--watch writes no picture; leave out --screenshot", 2);
    }
    return watchRender(c, std::move(req), json);
  }
  if (req.views.size() <= 1) {
    auto report = ops::render(*c.client, req);
    if (!report) return report.error();
    if (auto shown = emit(c.out, ops::reportJSON(*report), c.opts, ops::reportText(*report));
        !shown) {
      return shown;
    }
    if (report->errors() > 0) return ops::pageErrors(*report);
    return {};
  }
  auto reports = ops::renderViews(*c.client, req);
  if (!reports) return reports.error();
  if (auto shown = emit(c.out, ops::viewsJSON(*reports), c.opts, ops::viewsText(*reports));
      !shown) {
    return shown;
  }
  if (ops::pageErrors(*reports).exit() != 0 &&
      std::any_of(reports->begin(), reports->end(),
                  [](const ops::renderReport& r) { return r.errors() > 0; })) {
    return ops::pageErrors(*reports);
  }
  return {};
}

}  // namespace folivane::cli
