#include "ops/render.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "browser/connection.hpp"
#include "browser/launch.hpp"
#include "browser/profile.hpp"
#include "bundle/policy.hpp"
#include "ops/check.hpp"
#include "ops/findings.hpp"
#include "ops/limits.hpp"
#include "ops/page_origin.hpp"
#include "preview/server.hpp"
#include "preview/site.hpp"
#include "service/api.hpp"

namespace folivane::ops {

namespace {

using browser::Clock;
using browser::Deadline;
using namespace std::chrono_literals;

constexpr auto kQuiet = 500ms;                // no request pending for this long: the page is done
constexpr auto kReserve = 5s;                 // kept for the picture and the report
constexpr auto kPictureWait = 10s;            // for one picture at most
constexpr std::size_t kPageTextChars = 2000;  // of the title and the address, cut in the page

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// A size in pixels as the browser gave it: a finite number from 0 to a million, else 0.
std::int64_t pixels(const json::Value& v) {
  if (!v.isNumber()) return 0;
  const double n = number(v);
  if (!std::isfinite(n) || n < 0 || n > 1e6) return 0;
  return static_cast<std::int64_t>(std::ceil(n));
}

// The page to open: the local bundle served by the preview server, or a published document's
// editor preview.
struct page {
  std::string url;
  std::string origin;  // of the document: its requests may go here
  std::string entry = "index.html";
  bool published = false;
  std::optional<preview::Running> server;
};

Result<page> openLocal(const renderRequest& req, const std::shared_ptr<misses>& missed) {
  auto entry = std::make_shared<std::string>("index.html");
  const std::string path = req.path;
  const preview::Prepare prepare = previewPreparation(path, entry);
  // The server writes JSON lines: its misses are kept for their hints, its warnings handed on;
  // the violations it receives are not used (the browser tells them, with their places).
  const auto warn = req.warn;
  const preview::outputs output{
      [missed](std::string_view line) -> Status {
        auto v = json::parse(line);
        if (v && text(at(*v, "kind")) == "missing") {
          std::lock_guard<std::mutex> held(missed->lock);
          const json::Value& hint = at(*v, "hint");
          missed->hints[text(at(*v, "path"))] =
              hint.isString() ? std::optional<std::string>(text(hint)) : std::nullopt;
        }
        return {};
      },
      [warn](std::string_view line) -> Status {
        auto v = json::parse(line);
        if (v && warn) {
          const json::Value& w = at(*v, "warning");
          const json::Value& where = at(w, "path");
          warn(bundle::issue{
              text(at(w, "code")),
              where.isString() ? std::optional<std::string>(text(where)) : std::nullopt,
              text(at(w, "message"))});
        }
        return {};
      }};
  preview::serveOptions options;
  options.json = true;
  auto running = preview::Running::start(options, path, prepare, output);
  if (!running) return running.error();
  page p;
  p.url = running->url();
  p.origin = originOf(p.url).value_or("");
  p.entry = *entry;
  p.server.emplace(std::move(*running));
  return p;
}

Result<page> openPublished(const service::client& c, const service::callOptions& call,
                           const renderRequest& req) {
  if (auto keyed = requireKey(c); !keyed) return keyed.error();
  auto grant = service::api::previewGrant(c, req.documentId, req.version, call);
  if (!grant) return grant.error();
  const std::string& url = text(at(*grant, "url"));
  if (url.empty()) {
    return problem("no_preview_url", "The service's preview answer holds no url to open", 1);
  }
  auto origin = checkDocumentURL(c.cfg.URL, url);
  if (!origin) return origin.error();
  page p;
  p.url = url;
  p.origin = std::move(*origin);
  p.published = true;
  return p;
}

// Writes a picture into a new file beside the target, then links it into place: the file
// appears whole or not at all, and an existing file is never replaced.
class PictureFile {
 public:
  Status open(const std::string& target) {
    target_ = target;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
      return problem("output_exists", "Choose a new file for the picture: " + target + " exists",
                     2);
    }
    return temp_.create(parentOf(target), ".folivane-picture-", TempFile::onInterrupt::remove);
  }
  // At most `bound` bytes are taken: a picture that goes on past what its size can hold is no
  // picture.
  void bound(std::uint64_t bytes) { bound_ = bytes; }
  Status write(std::string_view bytes) {
    written_ += bytes.size();
    if (written_ > bound_) {
      return Error::plain("the browser's picture passed " + std::to_string(bound_) +
                          " bytes, more than a picture of its size takes");
    }
    return temp_.write(bytes);
  }
  Status commit() {
    return temp_.link(
        target_,
        problem("output_exists", "Choose a new file for the picture: " + target_ + " exists", 2));
  }

 private:
  std::string target_;
  TempFile temp_;
  std::uint64_t bound_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

preview::Prepare previewPreparation(std::string path, std::shared_ptr<std::string> entry) {
  return [path = std::move(path), entry = std::move(entry)]() -> Result<bundle::preparedBundle> {
    auto local = bundle::prepareBundle(path, kAccountCheck.fallback, bundle::entryPage::analyze);
    if (local && entry && !local->plan.Entry.empty()) *entry = local->plan.Entry;
    return local;
  };
}

std::int64_t renderReport::errors() const {
  return std::count_if(findings.begin(), findings.end(),
                       [](const finding& f) { return f.Severity == "error"; });
}

std::int64_t renderReport::warnings() const {
  return static_cast<std::int64_t>(findings.size()) - errors();
}

Result<renderReport> render(const service::client& c, const renderRequest& req,
                            const service::callOptions& call) {
  const auto started = Clock::now();
  // Whatever the caller asked, the limit is between a millisecond and a day: never an overflow.
  const auto limit = std::clamp<std::chrono::milliseconds>(
      req.timeout, std::chrono::milliseconds(1), std::chrono::hours(24));
  const Deadline hard = started + limit;
  const Deadline soft = hard - std::min<Clock::duration>(kReserve, limit / 4);
  if (req.path.empty() == req.documentId.empty()) {
    return problem("usage", "Give a path or a document, not both", 2);
  }
  const auto say = [&req](std::string_view what) {
    if (req.progress) req.progress(what);
  };
  // Nothing is started when there is no browser to start.
  auto program = browser::findBrowser();
  if (!program) return program.error();
  PictureFile pictureFile;
  if (!req.screenshotFile.empty()) {
    if (auto opened = pictureFile.open(req.screenshotFile); !opened) return opened.error();
  }

  // A document's address is asked for and checked before anything starts.
  std::optional<page> target;
  if (!req.documentId.empty()) {
    auto published = openPublished(c, call, req);
    if (!published) return published.error();
    target.emplace(std::move(*published));
  }
  say("starting the browser");
  // Folders left by runs that were killed go first.
  const std::string parent = browser::profileParent();
  browser::removeStaleProfiles(parent);
  TempFolder profile;
  if (auto made = profile.create(parent, browser::profilePrefix()); !made) return made.error();
  if (auto written = browser::writePreferences(profile.path()); !written) return written.error();
  browser::launchOptions launch;
  launch.program = *program;
  launch.profile = profile.path();
  launch.offline = req.offline;
  auto process = browser::Process::launch(launch);
  if (!process) return process.error();
  // From here every way out ends the browser's group (Process's destructor), removes the
  // profile (TempFolder's, declared before it), then stops the server (page's). The browser
  // starts while the bundle is prepared and served.
  auto missed = std::make_shared<misses>();
  if (!target) {
    auto local = openLocal(req, missed);
    if (!local) return local.error();
    target.emplace(std::move(*local));
  }

  browser::Connection connection(*process);
  // A page whose renderer crashed ends the run at once, whatever is being waited for.
  bool crashed = false;
  connection.interrupted = [&req, &crashed]() -> Status {
    if (crashed) {
      return Error::plain("the page crashed in the browser (its renderer ended) before the report");
    }
    if (req.interrupted) return req.interrupted();
    return {};
  };

  auto created = connection.call("Target.createTarget", object({{"url", "about:blank"}}), "", hard);
  if (!created) return created.error();
  auto attached = connection.call(
      "Target.attachToTarget", object({{"targetId", at(*created, "targetId")}, {"flatten", true}}),
      "", hard);
  if (!attached) return attached.error();
  browser::Session session(connection, text(at(*attached, "sessionId")));
  findingsSetup setup;
  setup.frameId = text(at(*created, "targetId"));
  setup.pageURL = target->url;
  setup.origin = target->origin;
  setup.offline = req.offline;
  setup.entry = target->entry;
  setup.published = target->published;
  setup.missed = missed;
  const std::string sessionId = session.id();
  setup.command = [&connection, sessionId](std::string_view method, json::Value params) {
    (void)connection.post(method, std::move(params), sessionId);
  };
  Findings watch(std::move(setup));
  connection.on("Inspector.targetCrashed",
                [&crashed, sessionId](const json::Value&, const std::string& s) {
                  if (s == sessionId) crashed = true;
                });
  for (const std::string_view method : Findings::methods()) {
    // The browser's own events (a download) carry no session.
    const bool browserWide = method.substr(0, 8) == "Browser.";
    connection.on(std::string(method), [&watch, sessionId, method, browserWide](
                                           const json::Value& p, const std::string& s) {
      if (s == sessionId || (browserWide && s.empty())) watch.event(method, p);
    });
  }
  // Downloads are refused and told.
  if (auto sent = connection.post("Browser.setDownloadBehavior",
                                  object({{"behavior", "deny"}, {"eventsEnabled", true}}), "");
      !sent) {
    return sent.error();
  }
  // Sent together; the answers come in order, so the last one's tells that all were taken.
  for (const char* domain :
       {"Inspector.enable", "Page.enable", "Runtime.enable", "Network.enable", "Log.enable"}) {
    if (auto sent = connection.post(domain, json::Value(), session.id()); !sent)
      return sent.error();
  }
  // Every request of the page is decided here before it leaves the browser.
  if (auto sent = connection.post(
          "Fetch.enable",
          object({{"patterns", json::Value(json::Array{object({{"urlPattern", "*"}})})}}),
          session.id());
      !sent) {
    return sent.error();
  }
  if (auto enabled = session.call("Audits.enable", json::Value(), hard); !enabled) {
    return enabled.error();
  }
  auto sized = session.call("Emulation.setDeviceMetricsOverride",
                            object({{"width", req.width},
                                    {"height", req.height},
                                    {"deviceScaleFactor", 1},
                                    {"mobile", false}}),
                            hard);
  if (!sized) return sized.error();

  say("loading the page");
  auto navigated = session.call("Page.navigate", object({{"url", target->url}}), hard);
  if (!navigated) return navigated.error();
  if (const std::string& failed = text(at(*navigated, "errorText")); !failed.empty()) {
    return Error::plain("the browser could not open " + target->url + ": " + failed);
  }
  auto loaded = connection.pumpUntil([&watch] { return watch.loadFired(); }, soft);
  if (!loaded) return loaded.error();
  if (!*loaded) {
    return Error::plain("the page did not finish loading within the time limit (" +
                        std::to_string(limit.count() / 1000) + " s)");
  }
  // Late requests (a fetch after the load, an image added by a script) are waited for until
  // none has been pending for a moment, within the limit.
  auto settled = connection.pumpUntil([&watch] { return watch.quiet(kQuiet); }, soft);
  if (!settled) return settled.error();

  renderReport report;
  report.url = target->url;
  // The facts come from the browser, not from the page's own functions: the sizes from its
  // layout, the texts read in a world of our own (where the page's changes to the built-ins do
  // not reach) and cut there before they are returned.
  auto world = session.call(
      "Page.createIsolatedWorld",
      object({{"frameId", text(at(*created, "targetId"))}, {"worldName", "folivane-report"}}),
      hard);
  if (!world) return world.error();
  auto facts = session.call("Runtime.evaluate",
                            object({{"expression", "({title: String(document.title).slice(0, " +
                                                       std::to_string(kPageTextChars) +
                                                       "), url: String(location.href).slice(0, " +
                                                       std::to_string(kPageTextChars) + ")})"},
                                    {"contextId", at(*world, "executionContextId")},
                                    {"returnByValue", true}}),
                            hard);
  if (!facts) return facts.error();
  const json::Value& value = at(at(*facts, "result"), "value");
  report.title = excerpt(text(at(value, "title")), kPageTextChars);
  report.finalUrl = excerpt(text(at(value, "url")), kPageTextChars);
  auto metrics = session.call("Page.getLayoutMetrics", json::Value(), hard);
  if (!metrics) return metrics.error();
  const json::Value& content = at(*metrics, "cssContentSize");
  report.scrollWidth = pixels(at(content, "width"));
  report.scrollHeight = pixels(at(content, "height"));

  std::vector<finding> late;  // told after the page's own findings
  if (!req.screenshotFile.empty() || req.inlinePicture) {
    say("taking the picture");
    const std::int64_t width = req.width;
    const std::int64_t height =
        req.fullPage ? std::clamp<std::int64_t>(report.scrollHeight, 1, kMaxPictureHeight)
                     : req.height;
    const auto clip = [&](double scale) {
      return object(
          {{"format", "png"},
           {"captureBeyondViewport", req.fullPage},
           {"clip",
            object({{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", scale}})}});
    };
    // A picture that does not come is told, never the end of the report.
    const auto noPicture = [&late](std::string why) {
      late.push_back(
          finding{"picture", "warning", "no picture: " + why, std::nullopt, std::nullopt});
    };
    const Deadline pictureBy = std::min<Deadline>(hard, Clock::now() + kPictureWait);
    if (!req.screenshotFile.empty()) {
      const browser::Base64Decoder::Sink toFile = [&pictureFile](std::string_view bytes) {
        return pictureFile.write(bytes);
      };
      // A PNG is never much larger than its pixels unpacked (four bytes each, a filter byte a
      // row, a little framing).
      pictureFile.bound(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 +
                        static_cast<std::uint64_t>(height) * 64 + 1024 * 1024);
      auto shot = session.call("Page.captureScreenshot", clip(1.0), pictureBy, &toFile);
      if (shot) {
        if (auto saved = pictureFile.commit(); !saved) return saved.error();
        report.screenshot = req.screenshotFile;
      } else if (connection.lastFailure() == browser::Connection::failure::timeLimit) {
        noPicture(
            "the browser gave none within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPictureWait).count()) +
            " s");
      } else {
        return shot.error();
      }
    }
    if (req.inlinePicture) {
      double scale = std::min(1.0, static_cast<double>(kInlinePictureSide) /
                                       static_cast<double>(std::max(width, height)));
      bool taken = false;
      for (int attempt = 0; attempt < 4 && !taken; ++attempt, scale *= 0.6) {
        auto shot = session.call("Page.captureScreenshot", clip(scale), pictureBy);
        if (!shot) {
          // An answer over the message bound is tried again smaller.
          if (connection.lastFailure() == browser::Connection::failure::tooLarge) continue;
          if (connection.lastFailure() == browser::Connection::failure::timeLimit) break;
          return shot.error();
        }
        const std::string& data = text(at(*shot, "data"));
        if (data.size() <= kInlinePictureBytes) {
          report.picture = data;
          report.pictureWidth = std::llround(static_cast<double>(width) * scale);
          report.pictureHeight = std::llround(static_cast<double>(height) * scale);
          taken = true;
        }
      }
    }
  }
  watch.rebase(report.finalUrl);
  pageOutcome seen = watch.outcome();
  report.findings = std::move(seen.findings);
  report.omitted = std::move(seen.omitted);
  report.domContentLoadedMs = seen.domContentLoadedMs;
  report.loadMs = seen.loadMs;
  report.requests = seen.requests;
  report.bytes = seen.bytes;
  for (finding& f : late) report.findings.push_back(std::move(f));
  process->end();
  if (auto removed = profile.remove(); !removed) return removed.error();
  return report;
}

json::Value reportJSON(const renderReport& r) {
  json::Array findings;
  for (const finding& f : r.findings) {
    findings.push_back(
        json::Value(json::Fields{{"kind", f.Kind},
                                 {"severity", f.Severity},
                                 {"message", f.Message},
                                 {"file", f.File ? json::Value(*f.File) : json::Value()},
                                 {"line", f.Line ? json::Value(*f.Line) : json::Value()}}));
  }
  const auto ms = [](const std::optional<double>& v) {
    return v ? json::Value(static_cast<std::int64_t>(*v + 0.5)) : json::Value();
  };
  json::Object omitted;
  for (const auto& [kind, n] : r.omitted) omitted[kind] = json::Value(n);
  return object({{"url", r.url},
                 {"final_url", r.finalUrl},
                 {"title", r.title},
                 {"timings", object({{"dom_content_loaded_ms", ms(r.domContentLoadedMs)},
                                     {"load_ms", ms(r.loadMs)}})},
                 {"counts", object({{"requests", r.requests},
                                    {"bytes_received", r.bytes},
                                    {"errors", r.errors()},
                                    {"warnings", r.warnings()}})},
                 {"scroll", object({{"width", r.scrollWidth}, {"height", r.scrollHeight}})},
                 {"findings", std::move(findings)},
                 {"omitted", json::Value(std::move(omitted))},
                 {"screenshot", r.screenshot ? json::Value(*r.screenshot) : json::Value()}});
}

std::string reportText(const renderReport& r) {
  std::string out;
  for (const finding& f : r.findings) {
    // Messages, titles, files and addresses come from the page: shown, never obeyed.
    out += f.Severity + " " + f.Kind;
    if (f.File) {
      out += " " + plainLine(*f.File);
      if (f.Line) out += ":" + std::to_string(*f.Line);
    }
    out += ": " + plainLine(f.Message) + "\n";
  }
  for (const auto& [kind, n] : r.omitted) {
    out += "left out: " + std::to_string(n) + " more " + kind + " findings\n";
  }
  const auto ms = [](const std::optional<double>& v) {
    return v ? std::to_string(static_cast<std::int64_t>(*v + 0.5)) + " ms" : std::string("never");
  };
  out += "\"" + plainLine(r.title) + "\" " + plainLine(r.finalUrl) + ": " +
         std::to_string(r.errors()) + " errors, " + std::to_string(r.warnings()) + " warnings; " +
         std::to_string(r.requests) + " requests, " + std::to_string(r.bytes) +
         " bytes; DOMContentLoaded " + ms(r.domContentLoadedMs) + ", load " + ms(r.loadMs) + "; " +
         std::to_string(r.scrollWidth) + " x " + std::to_string(r.scrollHeight) + " px";
  if (r.screenshot) out += "; picture " + plainLine(*r.screenshot);
  out += "\n";
  return out;
}

Error pageErrors(const renderReport& r) {
  const std::int64_t n = r.errors();
  return problem("page_errors",
                 "The page reported " + std::to_string(n) + (n == 1 ? " error" : " errors"), 2);
}

}  // namespace folivane::ops
