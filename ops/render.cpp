#include "ops/render.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "browser/connection.hpp"
#include "browser/launch.hpp"
#include "browser/page.hpp"
#include "browser/profile.hpp"
#include "ops/check.hpp"
#include "ops/limits.hpp"
#include "ops/page_origin.hpp"
#include "preview/prepare.hpp"
#include "preview/server.hpp"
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

// A time limit as it was applied: "30 s", "1500 ms".
std::string spanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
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
  const preview::Prepare prepare = preview::previewPreparation(path, kAccountCheck.fallback, entry);
  // The server hands its misses (kept for their hints) and the bundle's warnings over as
  // values; the violations it receives are not used (the browser tells them, with their places).
  const auto warn = req.warn;
  preview::outputs output;
  output.out = [](std::string_view) -> Status { return {}; };
  output.err = [](std::string_view) -> Status { return {}; };
  output.missed = [missed](const preview::missing& m) {
    std::lock_guard<std::mutex> held(missed->lock);
    missed->hints[m.path] = m.hint;
  };
  output.warned = [warn](const bundle::issue& w) {
    if (warn) warn(w);
  };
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

// The picture (or pictures) asked for, taken as the page stands. A picture that does not come
// is a warning in `late`, never the end of the report.
Status takePictures(browser::Page& page, const renderRequest& req, PictureFile& pictureFile,
                    Deadline hard, renderReport& report, std::vector<finding>& late) {
  const std::int64_t width = req.width;
  const std::int64_t height =
      req.fullPage ? std::clamp<std::int64_t>(report.scrollHeight, 1, kMaxPictureHeight)
                   : req.height;
  const auto clip = [&](double scale) {
    return browser::pictureClip{width, height, scale, req.fullPage};
  };
  const auto failure = [&page] { return page.connection().lastFailure(); };
  using failed = browser::Connection::failure;
  const Deadline pictureBy = std::min<Deadline>(hard, Clock::now() + kPictureWait);
  if (!req.screenshotFile.empty()) {
    const browser::Base64Decoder::Sink toFile = [&pictureFile](std::string_view bytes) {
      return pictureFile.write(bytes);
    };
    // A PNG is never much larger than its pixels unpacked (four bytes each, a filter byte a
    // row, a little framing).
    pictureFile.bound(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 +
                      static_cast<std::uint64_t>(height) * 64 + 1024 * 1024);
    auto shot = page.picture(clip(1.0), pictureBy, &toFile);
    if (shot) {
      if (auto saved = pictureFile.commit(); !saved) return saved;
      report.screenshot = req.screenshotFile;
    } else if (failure() == failed::timeLimit) {
      late.push_back(
          finding{"picture", "warning",
                  "no picture: the browser gave none within " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(kPictureWait).count()) +
                      " s",
                  std::nullopt, std::nullopt});
    } else {
      return shot.error();
    }
  }
  if (req.inlinePicture) {
    double scale = std::min(1.0, static_cast<double>(kInlinePictureSide) /
                                     static_cast<double>(std::max(width, height)));
    for (int attempt = 0; attempt < 4; ++attempt, scale *= 0.6) {
      auto shot = page.picture(clip(scale), pictureBy);
      if (!shot) {
        // An answer over the message bound is tried again smaller.
        if (failure() == failed::tooLarge) continue;
        if (failure() == failed::timeLimit) break;
        return shot.error();
      }
      const std::string& data = text(at(*shot, "data"));
      if (data.size() <= kInlinePictureBytes) {
        report.picture = data;
        report.pictureWidth = std::llround(static_cast<double>(width) * scale);
        report.pictureHeight = std::llround(static_cast<double>(height) * scale);
        break;
      }
    }
  }
  return {};
}

}  // namespace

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
  const auto say = [&req](renderStep step) {
    if (req.progress) req.progress(step);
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
  say(renderStep::starting);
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
  auto opened = browser::Page::open(connection, hard);
  if (!opened) return opened.error();
  browser::Page& tab = *opened;

  findingsSetup setup;
  setup.frameId = tab.frameId();
  setup.pageURL = target->url;
  setup.origin = target->origin;
  setup.offline = req.offline;
  setup.entry = target->entry;
  setup.published = target->published;
  setup.missed = missed;
  pageRequests decisions{[&tab](const std::string& id) { tab.letGo(id); },
                         [&tab](const std::string& id) { tab.refuse(id); },
                         [&tab](const std::string& id) { tab.answerNoContent(id); },
                         [&tab] { tab.stopConsole(); }, [&tab] { tab.stopViolations(); }};
  Findings watch(std::move(setup), std::move(decisions));
  tab.on("Inspector.targetCrashed", [&crashed](const json::Value&) { crashed = true; });
  for (const std::string_view method : Findings::methods()) {
    // The browser's own events (a download) carry no session.
    tab.on(
        method, [&watch, method](const json::Value& p) { watch.event(method, p); },
        method.substr(0, 8) == "Browser.");
  }
  if (auto enabled = tab.enable(hard); !enabled) return enabled.error();
  if (auto sized = tab.setViewport(req.width, req.height, hard); !sized) return sized.error();

  say(renderStep::loading);
  auto navigated = tab.navigate(target->url, hard);
  if (!navigated) return navigated.error();
  if (!navigated->empty()) {
    return Error::plain("the browser could not open " + target->url + ": " + *navigated);
  }
  // The page is waited for until it has loaded and nothing has been pending for a moment, within
  // the limit less a reserve: what is still going on then is a finding, and the report is made
  // from what was seen.
  std::optional<std::string> stillGoing;
  auto loaded = connection.pumpUntil([&watch] { return watch.loadFired(); }, soft);
  if (!loaded) return loaded.error();
  if (*loaded) {
    // Late requests (a fetch after the load, an image added by a script) are waited for until
    // none has been pending for a moment.
    auto settled = connection.pumpUntil([&watch] { return watch.quiet(kQuiet); }, soft);
    if (!settled) return settled.error();
    if (!*settled) stillGoing = "requests were still pending";
  } else {
    stillGoing = "the page was still loading";
  }

  renderReport report;
  report.url = target->url;
  // The facts come from the browser, not from the page's own functions: the sizes from its
  // layout, the texts read in a world of our own (where the page's changes to the built-ins do
  // not reach) and cut there before they are returned.
  const std::string cut = std::to_string(kPageTextChars);
  const std::string factsExpression = "({title: String(document.title).slice(0, " + cut +
                                      "), url: String(location.href).slice(0, " + cut + ")})";
  if (stillGoing) {
    if (auto stopped = tab.stopScripts(hard); !stopped) return stopped.error();
  }
  auto facts = tab.evaluateIsolated(
      factsExpression, stillGoing ? hard : std::min(hard, std::max(soft, Clock::now() + 2s)));
  if (!facts && connection.lastFailure() == browser::Connection::failure::timeLimit &&
      !stillGoing) {
    // The page's own script holds its thread (a loop): it is stopped, and the facts read.
    stillGoing = "a script of the page was still running";
    if (auto stopped = tab.stopScripts(hard); !stopped) return stopped.error();
    facts = tab.evaluateIsolated(factsExpression, hard);
  }
  if (!facts) return facts.error();
  report.title = excerpt(text(at(*facts, "title")), kPageTextChars);
  report.finalUrl = excerpt(text(at(*facts, "url")), kPageTextChars);
  auto size = tab.layout(hard);
  if (!size) return size.error();
  report.scrollWidth = size->width;
  report.scrollHeight = size->height;

  std::vector<finding> late;  // told after the page's own findings
  if (!req.screenshotFile.empty() || req.inlinePicture) {
    say(renderStep::picture);
    if (auto taken = takePictures(tab, req, pictureFile, hard, report, late); !taken) {
      return taken.error();
    }
  }
  watch.rebase(report.finalUrl);
  pageOutcome seen = watch.outcome();
  report.findings = std::move(seen.findings);
  if (stillGoing) {
    std::string message = "the time limit (" + spanText(limit) + ") was reached: " + *stillGoing;
    if (const auto open = watch.pending(5); !open.empty()) {
      message += "; pending:";
      for (const std::string& file : open) message += " " + excerpt(file, 200);
    }
    message += "; the report shows the page as it stood";
    report.findings.push_back(
        finding{"timeout", "error", std::move(message), std::nullopt, std::nullopt});
  }
  for (finding& f : late) report.findings.push_back(std::move(f));
  report.omitted = std::move(seen.omitted);
  report.domContentLoadedMs = seen.domContentLoadedMs;
  report.loadMs = seen.loadMs;
  report.requests = seen.requests;
  report.bytes = seen.bytes;
  process->end();
  if (auto removed = profile.remove(); !removed) return removed.error();
  return report;
}

}  // namespace folivane::ops
