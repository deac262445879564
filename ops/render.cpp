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

constexpr auto kQuiet = 500ms;      // no request pending for this long: the page is done
constexpr auto kReserve = 5s;       // kept for the picture and the report
constexpr auto kPictureWait = 10s;  // for one picture at most
constexpr std::string_view kFavicon = "/favicon.ico";
constexpr std::size_t kUrlChars = 500;       // of an address in a message
constexpr std::size_t kMessageChars = 2000;  // of a message the browser wrote

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// The path of a URL (scheme and authority dropped), without query or fragment.
std::string_view urlPath(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return "/";
  std::string_view path = url.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

// What the bundle's preview server reported of its misses: path -> hint.
struct misses {
  std::mutex lock;
  std::map<std::string, std::optional<std::string>, std::less<>> hints;
};

// Everything the page's events tell, for one session.
class Watch {
 public:
  Watch(std::string sessionId, std::string frameId, std::string pageURL, std::string origin,
        bool offline, std::string entry, bool published, std::shared_ptr<misses> missed)
      : session_(std::move(sessionId)),
        frame_(std::move(frameId)),
        page_(std::move(pageURL)),
        origin_(std::move(origin)),
        offline_(offline),
        entry_(std::move(entry)),
        published_(published),
        missed_(std::move(missed)) {
    pageBase_ = page_.substr(0, page_.rfind('/') + 1);
  }

  void subscribe(browser::Connection& c) {
    connection_ = &c;
    const auto mine = [this](auto fn) {
      return [this, fn](const json::Value& p, const std::string& s) {
        if (s == session_) (this->*fn)(p);
      };
    };
    c.on("Fetch.requestPaused", mine(&Watch::requestPaused));
    c.on("Log.entryAdded", mine(&Watch::logEntry));
    c.on("Network.requestWillBeSent", mine(&Watch::requestSent));
    c.on("Network.responseReceived", mine(&Watch::responseReceived));
    c.on("Network.responseReceivedExtraInfo", mine(&Watch::responseExtra));
    c.on("Network.loadingFinished", mine(&Watch::loadingFinished));
    c.on("Network.loadingFailed", mine(&Watch::loadingFailed));
    c.on("Page.domContentEventFired", mine(&Watch::domContentLoaded));
    c.on("Page.loadEventFired", mine(&Watch::loaded));
    c.on("Page.frameNavigated", mine(&Watch::navigated));
    c.on("Page.frameStoppedLoading", mine(&Watch::stoppedLoading));
    c.on("Runtime.exceptionThrown", mine(&Watch::exceptionThrown));
    c.on("Runtime.consoleAPICalled", mine(&Watch::consoleCalled));
    c.on("Audits.issueAdded", mine(&Watch::issueAdded));
  }

  // The load event, or the page's loading stopped without one (a navigation away, aborted,
  // stops the document's own loading).
  bool loadFired() const { return loadAt_.has_value() || stopped_; }
  bool quiet() const { return pending_.empty() && Clock::now() - lastChange_ >= kQuiet; }
  // A new document in the page (after a redirect to a page of another base) is its own base.
  void rebase(const std::string& finalURL) {
    if (!finalURL.empty()) pageBase_ = finalURL.substr(0, finalURL.rfind('/') + 1);
  }

  void fill(renderReport& r) const {
    if (startAt_ && domAt_) r.domContentLoadedMs = (*domAt_ - *startAt_) * 1000.0;
    if (startAt_ && loadAt_) r.loadMs = (*loadAt_ - *startAt_) * 1000.0;
    r.requests = requests_;
    r.bytes = bytes_;
    // Violations first, then the requests in the order they were made, then what the scripts
    // said; each kind in the order it arrived.
    std::vector<finding> all;
    std::set<std::string> seen;
    const auto add = [&all, &seen](finding f) {
      const std::string key = f.Kind + '\n' + f.Message + '\n' + f.File.value_or("") + '\n' +
                              std::to_string(f.Line.value_or(0));
      if (seen.insert(key).second) all.push_back(std::move(f));
    };
    for (std::size_t i = 0; i < violations_.size(); ++i) {
      finding f = violations_[i];
      // A blocked element has no place of its own; its request has the page's line.
      if (!f.Line) {
        for (const auto& id : order_) {
          const request& q = requests_by_.at(id);
          if (!blockedOf_[i].empty() && q.url == blockedOf_[i]) {
            f.File = q.file;
            f.Line = q.line;
            break;
          }
        }
      }
      add(std::move(f));
    }
    // What was refused in the browser: navigations away from the document, then requests to
    // other origins, each at the place of its request when the browser told it.
    for (const std::string_view kind : {"navigation", "blocked"}) {
      for (const refusal& x : refused_) {
        if (x.kind != kind) continue;
        finding f{x.kind, "error", x.message, std::nullopt, std::nullopt};
        if (const auto it = requests_by_.find(x.networkId); it != requests_by_.end()) {
          f.File = it->second.file;
          f.Line = it->second.line;
        } else if (x.file) {
          f.File = x.file;
          f.Line = x.line;
        }
        add(std::move(f));
      }
    }
    for (const std::string_view kind : {"missing", "failed"}) {
      for (const auto& id : order_) {
        const request& q = requests_by_.at(id);
        if (!q.counted || refusedIds_.count(id) > 0) continue;
        if (auto f = network(id, q); f && f->Kind == kind) add(std::move(*f));
      }
    }
    for (const std::string_view kind : {"exception", "console"}) {
      for (const finding& f : said_) {
        if (f.Kind == kind) add(f);
      }
    }
    r.findings = std::move(all);
  }

 private:
  struct request {
    std::string url;
    std::string type;
    std::optional<std::string> file;
    std::optional<std::int64_t> line;
    bool counted = true;
    bool failed = false;
    bool blocked = false;  // by the sandbox, told by its violation
    bool canceled = false;
    std::string errorText;
  };

  // What a request that ended comes to: a missing file, a failure, or nothing.
  std::optional<finding> network(const std::string& id, const request& q) const {
    const auto known = status_.find(id);
    const std::int64_t status = known == status_.end() ? 0 : known->second;
    const std::string rootedPath(urlPath(q.url));
    bool missedHere = false;
    if (!published_) {
      std::lock_guard<std::mutex> held(missed_->lock);
      missedHere = missed_->hints.count(rootedPath) > 0 ||
                   (fileOf(q.url) && missed_->hints.count(*fileOf(q.url)) > 0);
    }
    if ((status >= 400 && (published_ || status == 404)) || (missedHere && q.failed)) {
      std::string message = q.url + " was answered " + std::to_string(status);
      if (!published_) {
        const std::optional<std::string> served = fileOf(q.url);
        const std::string rooted(urlPath(q.url));
        const std::string asked = served && *served != q.url ? *served : rooted;
        std::lock_guard<std::mutex> held(missed_->lock);
        auto found = missed_->hints.find(asked);
        if (found == missed_->hints.end()) found = missed_->hints.find(rooted);
        message = "not served: " + asked;
        if (found != missed_->hints.end() && found->second) message += ": " + *found->second;
      }
      return finding{"missing", "error", std::move(message), q.file, q.line};
    }
    if (status >= 400) {
      return finding{"failed", "error", q.url + " was answered " + std::to_string(status), q.file,
                     q.line};
    }
    if (q.failed && !q.blocked && !q.canceled) {
      return finding{"failed", "error", q.url + ": " + q.errorText, q.file, q.line};
    }
    return std::nullopt;
  }

  // Where a URL is shown: its served path below the page's folder, the entry for the page
  // itself, otherwise the whole URL.
  std::optional<std::string> fileOf(std::string_view url) const {
    if (url.empty()) return std::nullopt;
    if (url.substr(0, pageBase_.size()) == pageBase_) {
      std::string_view rest = url.substr(pageBase_.size());
      rest = rest.substr(0, rest.find_first_of("?#"));
      if (rest.empty()) return entry_;
      auto decoded = preview::decodePath(rest);
      return decoded ? *decoded : std::string(rest);
    }
    return std::string(url);
  }

  // A place as the protocol gives it (lines from 0; -1 for none).
  void place(const json::Value& url, const json::Value& line, std::optional<std::string>& file,
             std::optional<std::int64_t>& at) const {
    if (text(url).empty()) return;
    file = fileOf(text(url));
    if (line.isNumber() && number(line) >= 0) at = static_cast<std::int64_t>(number(line)) + 1;
  }

  // The first frame of a stack with a URL, or the given place.
  void locate(const json::Value& stack, const json::Value& fallbackURL,
              const json::Value& fallbackLine, std::optional<std::string>& file,
              std::optional<std::int64_t>& line) const {
    for (const json::Value& f : asItems(at(stack, "callFrames"))) {
      if (text(at(f, "url")).empty()) continue;
      place(at(f, "url"), at(f, "lineNumber"), file, line);
      return;
    }
    place(fallbackURL, fallbackLine, file, line);
  }

  bool isFavicon(std::string_view url) const { return urlPath(url) == kFavicon; }

  // Whether a request of the page may leave the browser: to the document's own origin, and
  // online to the policy's allowed origins; data and blob addresses never leave it.
  bool mayGo(std::string_view url) const {
    const auto colon = url.find(':');
    const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (scheme == "data" || scheme == "blob") return true;
    const auto origin = originOf(url);
    if (!origin) return false;
    if (*origin == origin_) return true;
    return !offline_ && bundle::allowedOrigin(*origin);
  }

  // Every request of the page stops here first: the browser goes on with it, or refuses it
  // before it leaves (a navigation away is aborted, so the document stays in place).
  void requestPaused(const json::Value& p) {
    const std::string& id = text(at(p, "requestId"));
    const std::string& url = text(at(at(p, "request"), "url"));
    if (mayGo(url)) {
      (void)connection_->post("Fetch.continueRequest", object({{"requestId", id}}), session_);
      return;
    }
    const bool navigation =
        text(at(p, "resourceType")) == "Document" && text(at(p, "frameId")) == frame_;
    if (navigation) {
      // An answer without content: the browser stays on the document, which goes on loading.
      (void)connection_->post("Fetch.fulfillRequest",
                              object({{"requestId", id}, {"responseCode", 204}}), session_);
    } else {
      (void)connection_->post("Fetch.failRequest",
                              object({{"requestId", id}, {"errorReason", "BlockedByClient"}}),
                              session_);
    }
    refusal x;
    x.networkId = text(at(p, "networkId"));
    x.kind = navigation ? "navigation" : "blocked";
    const std::string shown = excerpt(url, kUrlChars);
    x.message = navigation ? "the page tried to leave the document for " + shown +
                                 ": only the document's own pages are opened"
                           : "refused " + shown +
                                 (offline_ ? ": offline, only the document's own origin is reached"
                                           : ": neither the document's origin nor an allowed one");
    if (!x.networkId.empty()) refusedIds_.insert(x.networkId);
    refused_.push_back(std::move(x));
  }

  // The browser's own notices: a popup the sandbox refused is a navigation away that did not
  // happen.
  void stoppedLoading(const json::Value& p) {
    if (text(at(p, "frameId")) == frame_ && startAt_) stopped_ = true;
  }

  void logEntry(const json::Value& p) {
    const json::Value& e = at(p, "entry");
    const std::string& said = text(at(e, "text"));
    if (text(at(e, "source")) != "security" || said.rfind("Blocked opening", 0) != 0) return;
    refusal x;
    x.kind = "navigation";
    x.message = excerpt(said, kMessageChars);
    locate(at(e, "stackTrace"), at(e, "url"), at(e, "lineNumber"), x.file, x.line);
    refused_.push_back(std::move(x));
  }

  void touch() { lastChange_ = Clock::now(); }

  request* find(const json::Value& p) {
    const auto it = requests_by_.find(text(at(p, "requestId")));
    return it == requests_by_.end() ? nullptr : &it->second;
  }

  void requestSent(const json::Value& p) {
    const std::string& id = text(at(p, "requestId"));
    const json::Value& req = at(p, "request");
    const std::string& url = text(at(req, "url"));
    const std::string& type = text(at(p, "type"));
    touch();
    pending_.insert(id);
    if (!at(p, "redirectResponse").isNull()) {
      if (request* q = find(p)) q->url = url;  // the same request, going on elsewhere
      return;
    }
    if (type == "Document" && !startAt_) startAt_ = number(at(p, "timestamp"));
    request r;
    r.url = url;
    r.type = type;
    // The sandbox's violation reports are the browser's doing, not the page's requests.
    const std::string& contentType = text(at(at(req, "headers"), "Content-Type"));
    r.counted =
        !isFavicon(url) && type != "CSPViolationReport" && contentType != "application/csp-report";
    const json::Value& initiator = at(p, "initiator");
    locate(at(initiator, "stack"), at(initiator, "url"), at(initiator, "lineNumber"), r.file,
           r.line);
    if (r.counted) ++requests_;
    if (requests_by_.emplace(id, std::move(r)).second) order_.push_back(id);
  }

  void responseReceived(const json::Value& p) {
    status_[text(at(p, "requestId"))] =
        static_cast<std::int64_t>(number(at(at(p, "response"), "status")));
  }

  // Also sent when the response itself is withheld from the page (a 404 page for an image), and
  // possibly before the request's own event: kept by id.
  void responseExtra(const json::Value& p) {
    if (at(p, "statusCode").isNumber()) {
      status_[text(at(p, "requestId"))] = static_cast<std::int64_t>(number(at(p, "statusCode")));
    }
  }

  void loadingFinished(const json::Value& p) {
    touch();
    pending_.erase(text(at(p, "requestId")));
    if (request* q = find(p); q && q->counted) {
      bytes_ += static_cast<std::int64_t>(number(at(p, "encodedDataLength")));
    }
  }

  void loadingFailed(const json::Value& p) {
    touch();
    pending_.erase(text(at(p, "requestId")));
    if (request* q = find(p)) {
      q->failed = true;
      q->blocked = text(at(p, "blockedReason")) == "csp";
      q->canceled = at(p, "canceled") == json::Value(true);
      q->errorText = text(at(p, "errorText"));
    }
  }

  // The page's places are given relative to the folder of the document it finally shows (a
  // preview URL may be redirected into its folder).
  void navigated(const json::Value& p) {
    const json::Value& frame = at(p, "frame");
    if (at(frame, "parentId").isNull()) rebase(text(at(frame, "url")));
  }

  void domContentLoaded(const json::Value& p) { domAt_ = number(at(p, "timestamp")); }
  void loaded(const json::Value& p) { loadAt_ = number(at(p, "timestamp")); }

  void exceptionThrown(const json::Value& p) {
    const json::Value& d = at(p, "exceptionDetails");
    std::string message = firstLine(text(at(at(d, "exception"), "description")));
    if (message.empty()) message = text(at(at(d, "exception"), "value"));
    const std::string& head = text(at(d, "text"));
    if (message.empty()) {
      message = head;
    } else if (!head.empty() && head != "Uncaught") {
      message = head + " " + message;  // "Uncaught (in promise) ..."
    } else if (head == "Uncaught") {
      message = "Uncaught " + message;
    }
    finding f{"exception", "error", excerpt(message, 500), std::nullopt, std::nullopt};
    // The place it was thrown, as the details give it, else the stack's first frame.
    if (!text(at(d, "url")).empty()) {
      place(at(d, "url"), at(d, "lineNumber"), f.File, f.Line);
    } else {
      locate(at(d, "stackTrace"), json::Value(), json::Value(), f.File, f.Line);
    }
    said_.push_back(std::move(f));
  }

  void consoleCalled(const json::Value& p) {
    const std::string& type = text(at(p, "type"));
    const bool error = type == "error" || type == "assert";
    if (!error && type != "warning") return;
    std::string message;
    for (const json::Value& a : asItems(at(p, "args"))) {
      if (!message.empty()) message += ' ';
      const json::Value& value = at(a, "value");
      if (value.isString()) {
        message += text(value);
      } else if (!value.isNull()) {
        message += json::compact(value);
      } else {
        message += text(at(a, "description"));
      }
    }
    finding f{"console", error ? "error" : "warning", excerpt(message, 500), std::nullopt,
              std::nullopt};
    locate(at(p, "stackTrace"), json::Value(), json::Value(), f.File, f.Line);
    said_.push_back(std::move(f));
  }

  void issueAdded(const json::Value& p) {
    const json::Value& issue = at(p, "issue");
    if (text(at(issue, "code")) != "ContentSecurityPolicyIssue") return;
    const json::Value& d = at(at(issue, "details"), "contentSecurityPolicyIssueDetails");
    if (at(d, "isReportOnly") == json::Value(true)) return;
    std::string blocked = text(at(d, "blockedURL"));
    const std::string url = blocked;
    if (blocked.empty()) {
      const std::string& type = text(at(d, "contentSecurityPolicyViolationType"));
      blocked = type == "kEvalViolation" ? "eval" : type == "kInlineViolation" ? "inline" : type;
    }
    finding f{"csp", "error", "blocked by " + text(at(d, "violatedDirective")) + ": " + blocked,
              std::nullopt, std::nullopt};
    const json::Value& where = at(d, "sourceCodeLocation");
    place(at(where, "url"), at(where, "lineNumber"), f.File, f.Line);
    violations_.push_back(std::move(f));
    blockedOf_.push_back(url);
  }

  struct refusal {
    std::string networkId;  // the Network domain's id of the request, when it has one
    std::string kind;       // navigation, blocked
    std::string message;
    std::optional<std::string> file;
    std::optional<std::int64_t> line;
  };

  browser::Connection* connection_ = nullptr;
  std::string session_;
  std::string frame_;  // the page's main frame
  std::string page_;
  std::string origin_;
  bool offline_;
  bool stopped_ = false;
  std::vector<refusal> refused_;
  std::set<std::string, std::less<>> refusedIds_;
  std::string pageBase_;
  std::string entry_;
  bool published_;
  std::shared_ptr<misses> missed_;
  std::map<std::string, request, std::less<>> requests_by_;
  std::vector<std::string> order_;  // request ids in the order they were made
  std::map<std::string, std::int64_t, std::less<>> status_;  // by request id
  std::vector<finding> violations_;
  std::vector<std::string> blockedOf_;  // the blocked URL of each violation
  std::vector<finding> said_;           // exceptions and console messages
  std::set<std::string, std::less<>> pending_;
  Clock::time_point lastChange_ = Clock::now();
  std::optional<double> startAt_;
  std::optional<double> domAt_;
  std::optional<double> loadAt_;
  std::int64_t requests_ = 0;
  std::int64_t bytes_ = 0;
};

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
  Status write(std::string_view bytes) { return temp_.write(bytes); }
  Status commit() {
    return temp_.link(
        target_,
        problem("output_exists", "Choose a new file for the picture: " + target_ + " exists", 2));
  }

 private:
  std::string target_;
  TempFile temp_;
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
  const Deadline hard = started + req.timeout;
  const Deadline soft = hard - std::min<Clock::duration>(kReserve, req.timeout / 4);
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
  TempFolder profile;
  if (auto made = profile.create("", browser::profilePrefix()); !made) return made.error();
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
  connection.interrupted = req.interrupted;

  auto created = connection.call("Target.createTarget", object({{"url", "about:blank"}}), "", hard);
  if (!created) return created.error();
  auto attached = connection.call(
      "Target.attachToTarget", object({{"targetId", at(*created, "targetId")}, {"flatten", true}}),
      "", hard);
  if (!attached) return attached.error();
  browser::Session session(connection, text(at(*attached, "sessionId")));
  Watch watch(session.id(), text(at(*created, "targetId")), target->url, target->origin,
              req.offline, target->entry, target->published, missed);
  watch.subscribe(connection);
  // Sent together; the answers come in order, so the last one's tells that all were taken.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Log.enable"}) {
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
                        std::to_string(req.timeout.count() / 1000) + " s)");
  }
  // Late requests (a fetch after the load, an image added by a script) are waited for until
  // none has been pending for a moment, within the limit.
  auto settled = connection.pumpUntil([&watch] { return watch.quiet(); }, soft);
  if (!settled) return settled.error();

  renderReport report;
  report.url = target->url;
  auto facts = session.call("Runtime.evaluate",
                            object({{"expression",
                                     "({title: document.title, url: location.href,"
                                     " width: Math.max(document.documentElement.scrollWidth, "
                                     "document.body ? document.body.scrollWidth : 0),"
                                     " height: Math.max(document.documentElement.scrollHeight, "
                                     "document.body ? document.body.scrollHeight : 0)})"},
                                    {"returnByValue", true}}),
                            hard);
  if (!facts) return facts.error();
  const json::Value& value = at(at(*facts, "result"), "value");
  report.title = text(at(value, "title"));
  report.finalUrl = text(at(value, "url"));
  report.scrollWidth = static_cast<std::int64_t>(number(at(value, "width")));
  report.scrollHeight = static_cast<std::int64_t>(number(at(value, "height")));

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
  watch.fill(report);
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
