#include "ops/render.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "browser/connection.hpp"
#include "browser/instance.hpp"
#include "browser/launch.hpp"
#include "browser/page.hpp"
#include "browser/profile.hpp"
#include "ops/check.hpp"
#include "ops/limits.hpp"
#include "ops/page_origin.hpp"
#include "ops/page_timers.hpp"
#include "preview/prepare.hpp"
#include "preview/server.hpp"
#include "service/api.hpp"

namespace folivane::ops {

namespace {

using browser::Clock;
using browser::Deadline;
using namespace std::chrono_literals;

// Nothing pending (no request, no timer due soon) for this long: the page is done. Chosen from the
// pages of the tests: a request a script makes once another has ended (a fetch, then its image)
// begins within a few milliseconds of it.
constexpr auto kGrace = 150ms;
constexpr auto kTimerHorizon = 3s;  // timers due within this long after the page went quiet
constexpr auto kReserve = 5s;       // kept for the picture and the report
constexpr auto kPictureWait = 10s;  // for one picture at most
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
  // Set only for a local bundle. The server has to live as long as the browser uses the page, so
  // it travels with the address.
  std::optional<preview::Running> server;
};

Result<page> openLocal(const renderRequest& req, const std::shared_ptr<misses>& missed) {
  auto entry = std::make_shared<preview::EntryPage>();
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
  p.entry = entry->get();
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
    if (auto made =
            temp_.create(parentOf(target), ".folivane-picture-", TempFile::onInterrupt::remove);
        !made) {
      return made;
    }
    // A picture is an ordinary file of the user's, readable as the umask allows.
    return temp_.ordinaryPermissions();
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
  const std::string& target() const { return target_; }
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
Status takePictures(browser::Page& page, const renderRequest& req, const renderView& view,
                    PictureFile* pictureFile, std::size_t inlineBytes, Deadline hard,
                    renderReport& report, std::vector<finding>& late) {
  const std::int64_t width = view.width;
  const std::int64_t height =
      req.fullPage ? std::clamp<std::int64_t>(report.scrollHeight, 1, kMaxPictureHeight)
                   : view.height;
  // The clip's scale multiplies the device's: a picture is `scale` device pixels a CSS pixel.
  const auto clip = [&](double scale) {
    return browser::pictureClip{width, height, scale / view.scale, req.fullPage};
  };
  const auto failure = [&page] { return page.connection().lastFailure(); };
  using failed = browser::Connection::failure;
  const Deadline pictureBy = std::min<Deadline>(hard, Clock::now() + kPictureWait);
  if (pictureFile != nullptr) {
    const browser::Base64Decoder::Sink toFile = [pictureFile](std::string_view bytes) {
      return pictureFile->write(bytes);
    };
    // A PNG is never much larger than its pixels unpacked (four bytes each, a filter byte a
    // row, a little framing).
    const auto pixelsWide =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(width) * view.scale));
    const auto pixelsHigh =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(height) * view.scale));
    pictureFile->bound(pixelsWide * pixelsHigh * 4 + pixelsHigh * 64 + 1024 * 1024);
    auto shot = page.picture(clip(view.scale), pictureBy, &toFile);
    if (shot) {
      if (auto saved = pictureFile->commit(); !saved) return saved;
      report.screenshot = pictureFile->target();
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
      if (data.size() <= inlineBytes) {
        report.picture = data;
        report.pictureWidth = std::llround(static_cast<double>(width) * scale);
        report.pictureHeight = std::llround(static_cast<double>(height) * scale);
        break;
      }
    }
  }
  return {};
}

// Content wider than the view: readers scroll sideways. Read in our own world: the widths of
// the document and its view, and the element that reaches farthest to the right.
const char* const kSidewaysExpression = R"((() => {
  const d = document.documentElement;
  if (!d) return {};
  const view = d.clientWidth;
  const wide = Math.max(d.scrollWidth, document.body ? document.body.scrollWidth : 0);
  if (!(wide > view)) return {view, wide};
  let best = null, right = view;
  const all = document.getElementsByTagName('*');
  for (let i = 0; i < all.length && i < 50000; i++) {
    const r = all[i].getBoundingClientRect().right + window.scrollX;
    if (r > right + 0.5) { right = r; best = all[i]; }
  }
  let name = '';
  if (best) {
    name = String(best.localName);
    if (best.id) name += '#' + best.id;
    if (typeof best.className === 'string' && best.className.trim())
      name += '.' + best.className.trim().split(/\s+/).join('.');
  }
  return {view, wide, name: name.slice(0, 200), right: Math.ceil(right)};
})())";

std::optional<finding> sidewaysFinding(const json::Value& seen, const std::string& entry) {
  const json::Value& view = at(seen, "view");
  const json::Value& wide = at(seen, "wide");
  if (!view.isNumber() || !wide.isNumber()) return std::nullopt;
  const auto viewWidth = static_cast<std::int64_t>(number(view));
  const auto wideWidth = static_cast<std::int64_t>(std::ceil(number(wide)));
  if (wideWidth <= viewWidth || viewWidth <= 0) return std::nullopt;
  std::string message = "the content is " + std::to_string(wideWidth) +
                        " px wide, wider than the " + std::to_string(viewWidth) +
                        " px view: readers scroll sideways";
  if (const std::string& name = text(at(seen, "name")); !name.empty()) {
    message += "; the widest element is " + excerpt(name, 200);
    if (const json::Value& right = at(seen, "right"); right.isNumber()) {
      message += " (to " + std::to_string(static_cast<std::int64_t>(number(right))) + " px)";
    }
  }
  return finding{"sideways", "warning", std::move(message), entry, std::nullopt};
}

// One view of the page being rendered: its page in a context of its own, and what it saw.
struct viewRun {
  renderView view;
  std::optional<browser::Page> tab;
  std::unique_ptr<Findings> watch;
  std::string timers;  // the name of the page's timer watch
  std::optional<std::string> stillGoing;
};

}  // namespace

WarmBrowser::WarmBrowser() = default;
WarmBrowser::~WarmBrowser() { end(); }
void WarmBrowser::end() {
  spare_.reset();  // their subscriptions go before the connection
  done_.clear();
  if (browser_) (void)browser_->end();
  browser_.reset();
}

void WarmBrowser::prepare() {
  if (!browser_) return;
  if (!browser_->running()) return end();
  const Deadline by = Clock::now() + 10s;
  for (auto& page : done_) {
    if (auto closed = page->close(by); !closed) return end();
  }
  done_.clear();
  if (spare_) return;
  browser::Connection& connection = browser_->connection();
  auto opened = browser::Page::open(connection, by);
  if (!opened) return end();
  auto page = std::make_unique<browser::Page>(std::move(*opened));
  if (auto enabled = page->enable(by); !enabled) return end();
  spare_ = std::move(page);
}

struct warmAccess {
  static std::unique_ptr<browser::Browser>& of(WarmBrowser& w) { return w.browser_; }
  static std::unique_ptr<browser::Page> spare(WarmBrowser& w) { return std::move(w.spare_); }
  static void done(WarmBrowser& w, browser::Page&& page) {
    w.done_.push_back(std::make_unique<browser::Page>(std::move(page)));
  }
  // Closes what the last render left when no prepare() came between.
  static Status closeDone(WarmBrowser& w, Deadline by) {
    for (auto& page : w.done_) {
      if (auto closed = page->close(by); !closed) return closed;
    }
    w.done_.clear();
    return {};
  }
};

std::string pictureFileFor(const std::string& file, const renderView& view) {
  const auto slash = file.rfind('/');
  const auto dot = file.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  if (!hasExtension) return file + "-" + view.name();
  return file.substr(0, dot) + "-" + view.name() + file.substr(dot);
}

namespace {

// Whatever the caller asked, the limit is between a millisecond and a day: never an overflow.
std::chrono::milliseconds appliedLimit(const renderRequest& req) {
  return std::clamp<std::chrono::milliseconds>(req.timeout, std::chrono::milliseconds(1),
                                               std::chrono::hours(24));
}

Result<std::vector<renderReport>> renderWithin(const service::client& c, const renderRequest& req,
                                               const service::callOptions& call) {
  const auto started = Clock::now();
  const auto limit = appliedLimit(req);
  const Deadline hard = started + limit;
  const Deadline soft = hard - std::min<Clock::duration>(kReserve, limit / 4);
  if (req.path.empty() == req.documentId.empty()) {
    return problem("usage", "Give a path or a document, not both", 2);
  }
  std::vector<renderView> views = req.views;
  if (views.empty()) views.push_back(renderView{req.width, req.height});
  for (std::size_t i = 0; i < views.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (views[j].name() == views[i].name()) {
        return problem("usage", "The view " + views[i].name() + " is asked for twice", 2);
      }
    }
  }
  const auto say = [&req](renderStep step) {
    if (req.progress) req.progress(step);
  };
  // Nothing is started when there is no browser to start.
  auto program = browser::findBrowser();
  if (!program) return program.error();
  std::vector<std::unique_ptr<PictureFile>> pictureFiles(views.size());
  if (!req.screenshotFile.empty()) {
    for (std::size_t i = 0; i < views.size(); ++i) {
      pictureFiles[i] = std::make_unique<PictureFile>();
      const std::string file =
          views.size() == 1 ? req.screenshotFile : pictureFileFor(req.screenshotFile, views[i]);
      if (auto opened = pictureFiles[i]->open(file); !opened) return opened.error();
    }
  }

  // A document's address is asked for and checked before anything starts.
  std::optional<page> target;
  if (!req.documentId.empty()) {
    auto published = openPublished(c, call, req);
    if (!published) return published.error();
    target.emplace(std::move(*published));
  }
  say(renderStep::starting);
  // The browser: the warm one when it runs with the same network, else a new one (kept in the
  // warm holder when there is one). A render that fails ends the browser it used, whatever it
  // was doing: the next render starts from a new one.
  std::unique_ptr<browser::Browser> cold;
  browser::Browser* chosen = nullptr;
  if (req.warm != nullptr) {
    auto& kept = warmAccess::of(*req.warm);
    if (kept && (!kept->running() || kept->offline() != req.offline)) req.warm->end();
    if (!kept) {
      auto launched = browser::Browser::start(*program, req.offline);
      if (!launched) return launched.error();
      kept = std::move(*launched);
    }
    chosen = kept.get();
  } else {
    auto launched = browser::Browser::start(*program, req.offline);
    if (!launched) return launched.error();
    cold = std::move(*launched);
    chosen = cold.get();
  }
  browser::Connection& connection = chosen->connection();
  bool succeeded = false;
  bool crashed = false;
  struct afterRender {
    WarmBrowser* warm;
    browser::Connection& connection;
    const bool& succeeded;
    ~afterRender() {
      connection.interrupted = nullptr;  // it holds this render's state
      connection.unmute();               // a muted stream was this render's
      if (warm != nullptr && !succeeded) warm->end();
    }
  } const after{req.warm, connection, succeeded};
  // From here every way out ends a cold browser's group and removes its profile (cold's
  // destructor), or ends the warm one after a failure (after's), then stops the server
  // (target's). A new browser starts while the bundle is prepared and served.
  auto missed = std::make_shared<misses>();
  if (!target) {
    auto local = openLocal(req, missed);
    if (!local) return local.error();
    target.emplace(std::move(*local));
  }

  if (req.warm != nullptr) {
    if (auto closed = warmAccess::closeDone(*req.warm, hard); !closed) return closed.error();
  }
  // A page whose renderer crashed ends the run at once, whatever is being waited for.
  connection.interrupted = [&req, &crashed]() -> Status {
    if (crashed) {
      return Error::plain("the page crashed in the browser (its renderer ended) before the report");
    }
    if (req.interrupted) return req.interrupted();
    return {};
  };
  // Every view is opened and loaded together, each page in a context of its own.
  std::vector<viewRun> runs(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    viewRun& run = runs[i];
    run.view = views[i];
    // The first view takes the page opened ahead of this render, when there is one.
    std::unique_ptr<browser::Page> ready;
    if (i == 0 && req.warm != nullptr) ready = warmAccess::spare(*req.warm);
    if (ready) {
      run.tab.emplace(std::move(*ready));
    } else {
      auto opened = browser::Page::open(connection, hard);
      if (!opened) return opened.error();
      run.tab.emplace(std::move(*opened));
    }

    browser::Page& tab = *run.tab;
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
    run.watch = std::make_unique<Findings>(std::move(setup), std::move(decisions));
    Findings& watch = *run.watch;
    tab.on("Inspector.targetCrashed", [&crashed](const json::Value&) { crashed = true; });
    for (const std::string_view method : Findings::methods()) {
      // The browser's own events (a download) carry no session.
      tab.on(
          method, [&watch, method](const json::Value& p) { watch.event(method, p); },
          method.substr(0, 8) == "Browser.");
    }
    if (!ready) {
      if (auto enabled = tab.enable(hard); !enabled) return enabled.error();
    }

    const browser::viewMetrics metrics{run.view.width, run.view.height, run.view.scale,
                                       run.view.mobile};
    if (auto sized = tab.setView(metrics, hard); !sized) return sized.error();

    // The page's timers are watched from before its first script.
    auto watchName = randomHex(8);
    if (!watchName) return watchName.error();
    run.timers = "__folivane_timers_" + *watchName;
    if (auto added = tab.addScriptBeforePage(timerWatch(run.timers), hard); !added) {
      return added.error();
    }
  }

  say(renderStep::loading);
  for (viewRun& run : runs) {
    auto navigated = run.tab->navigate(target->url, hard);
    if (!navigated) return navigated.error();
    if (!navigated->empty()) {
      return Error::plain("the browser could not open " + target->url + ": " + *navigated);
    }
  }
  // The pages are waited for until each has loaded and nothing has been pending for a moment,
  // within the limit less a reserve: what is still going on then is a finding, and the report
  // is made from what was seen.
  const auto outOfTime = [&connection] {
    return connection.lastFailure() == browser::Connection::failure::timeLimit;
  };
  const auto allOf = [&runs](const std::function<bool(viewRun&)>& each) {
    return std::all_of(runs.begin(), runs.end(), each);
  };
  auto loaded = connection.pumpUntil(
      [&] { return allOf([](viewRun& r) { return r.watch->loadFired(); }); }, soft);
  if (!loaded) return loaded.error();

  for (viewRun& run : runs) {
    if (!run.watch->loadFired()) run.stillGoing = "the page was still loading";
  }
  // Late requests (a fetch after the load, an image added by a script) are waited for until
  // none has been pending for a moment.
  const auto settle = [&]() -> Status {
    auto settled = connection.pumpUntil(
        [&] { return allOf([](viewRun& r) { return r.stillGoing || r.watch->quiet(kGrace); }); },
        soft);
    if (!settled) return settled.error();
    for (viewRun& run : runs) {
      if (!run.stillGoing && !run.watch->quiet(kGrace)) {
        run.stillGoing = "requests were still pending";
      }
    }
    return {};
  };
  if (auto settled = settle(); !settled) return settled.error();
  // Timers set before the pages went quiet and due soon are waited for (a fault they raise is
  // the page's), the latest of all views, then whatever they asked for.
  double latest = 0;
  for (viewRun& run : runs) {
    if (run.stillGoing) continue;
    auto due = run.tab->evaluateMain(timerQuery(run.timers, kTimerHorizon), soft);
    if (!due && connection.lastFailure() == browser::Connection::failure::timeLimit) {
      run.stillGoing = "a script of the page was still running";
    } else if (due && due->isNumber()) {
      latest = std::max(latest, number(*due));
    }
  }
  if (latest > 0) {
    const auto wait =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(latest, 1000.0 * 3600)));
    auto waited = connection.pumpUntil([] { return false; },
                                       std::min<Deadline>(soft, Clock::now() + wait + kGrace));
    if (!waited) return waited.error();
    if (auto settled = settle(); !settled) return settled.error();
  }

  // Together the views' pictures keep within the inline bound.
  const std::size_t inlineBytes = req.inlinePictureBytes / views.size();
  std::vector<renderReport> reports;
  bool unreadTold = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    viewRun& run = runs[i];
    browser::Page& tab = *run.tab;
    Findings& watch = *run.watch;
    std::optional<std::string>& stillGoing = run.stillGoing;
    renderReport report;
    report.view = run.view;
    report.url = target->url;
    // The facts come from the browser, not from the page's own functions: the sizes from its
    // layout, the texts read in a world of our own (where the page's changes to the built-ins
    // do not reach) and cut there before they are returned.
    const std::string cut = std::to_string(kPageTextChars);
    const std::string factsExpression = "({title: String(document.title).slice(0, " + cut +
                                        "), url: String(location.href).slice(0, " + cut + ")})";
    if (stillGoing) {
      if (auto stopped = tab.stopScripts(hard); !stopped && !outOfTime()) return stopped.error();
    }
    // Half of what is left at most, so that a page whose script holds its thread can still be
    // stopped and read.
    const auto left = hard - Clock::now();
    auto facts = tab.evaluateIsolated(
        factsExpression,
        stillGoing ? hard : Clock::now() + std::min<Clock::duration>(left / 2, 2s));
    if (!facts && outOfTime() && !stillGoing) {
      // The page's own script holds its thread (a loop): it is stopped, and the facts read.
      stillGoing = "a script of the page was still running";
      if (auto stopped = tab.stopScripts(hard); !stopped && !outOfTime()) return stopped.error();
      facts = tab.evaluateIsolated(factsExpression, hard);
    }
    // Out of time, what could not be read is left out of the report, never the report itself.
    if (!facts && !(stillGoing && outOfTime())) return facts.error();
    if (!facts) *stillGoing += " (the page could not be read)";
    if (facts) {
      report.title = excerpt(text(at(*facts, "title")), kPageTextChars);
      report.finalUrl = excerpt(text(at(*facts, "url")), kPageTextChars);
    }
    auto size = tab.layout(hard);
    if (!size && !(stillGoing && outOfTime())) return size.error();
    if (size) {
      report.scrollWidth = size->width;
      report.scrollHeight = size->height;
    }

    std::vector<finding> late;  // told after the page's own findings
    auto sideways = tab.evaluateIsolated(kSidewaysExpression, hard);
    if (!sideways && !(stillGoing && outOfTime())) return sideways.error();
    if (sideways) {
      if (auto wide = sidewaysFinding(*sideways, target->entry)) late.push_back(std::move(*wide));
    }
    if (pictureFiles[i] || req.inlinePicture) {
      if (i == 0) say(renderStep::picture);
      if (auto taken = takePictures(tab, req, run.view, pictureFiles[i].get(), inlineBytes, hard,
                                    report, late);
          !taken) {
        return taken.error();
      }
    }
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
    // Console findings that arrived after the stream was turned off, counted unread (the
    // browser's stream is muted as a whole: told in the first view whose console flooded).
    if (const std::int64_t unread = connection.mutedCount();
        unread > 0 && !unreadTold && report.omitted.count("console") > 0) {
      report.omitted["console"] += unread;
      unreadTold = true;
    }
    report.domContentLoadedMs = seen.domContentLoadedMs;
    report.loadMs = seen.loadMs;
    report.requests = seen.requests;
    report.bytes = seen.bytes;
    reports.push_back(std::move(report));
  }
  if (cold) {
    runs.clear();
    if (auto ended = cold->end(); !ended) return ended.error();
  } else {
    // A warm browser keeps nothing of this render: each page's context goes with all it held,
    // closed by the holder's prepare() before the next render (off this render's time).
    for (viewRun& run : runs) {
      run.tab->off();
      warmAccess::done(*req.warm, std::move(*run.tab));
    }
    runs.clear();
  }
  succeeded = true;
  return reports;
}

}  // namespace

Result<std::vector<renderReport>> renderViews(const service::client& c, const renderRequest& req,
                                              const service::callOptions& call) {
  auto reports = renderWithin(c, req, call);
  // A wait that ran out names the limit that was applied.
  if (!reports && !reports.error().isCli()) {
    const std::string& said = reports.error().text();
    constexpr std::string_view kTail = "within the time limit";
    if (said.size() >= kTail.size() &&
        said.compare(said.size() - kTail.size(), kTail.size(), kTail) == 0) {
      return Error::plain(said + " (" + spanText(appliedLimit(req)) + ")");
    }
  }
  return reports;
}

Result<renderReport> render(const service::client& c, const renderRequest& req,
                            const service::callOptions& call) {
  auto reports = renderViews(c, req, call);
  if (!reports) return reports.error();
  return std::move(reports->front());
}

}  // namespace folivane::ops
