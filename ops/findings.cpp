#include "ops/findings.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "bundle/policy.hpp"
#include "ops/page_origin.hpp"
#include "preview/site.hpp"

namespace folivane::ops {

namespace {

constexpr std::string_view kFavicon = "/favicon.ico";
constexpr std::size_t kUrlChars = 500;       // of an address in a message
constexpr std::size_t kMessageChars = 2000;  // of a message the browser wrote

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

bool isFavicon(std::string_view url) { return urlPath(url) == kFavicon; }

// A whole number the browser gave, checked before it is converted: 0 unless it is a number
// from 0 to 2^53.
std::int64_t whole(const json::Value& v) {
  if (!v.isNumber()) return 0;
  const double n = number(v);
  return n >= 0 && n <= 9007199254740992.0 ? static_cast<std::int64_t>(n) : 0;
}

// "MissingAllowOriginHeader" -> "missing allow origin header".
std::string words(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '-' || c == '_') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// What a CORS check that failed means, in a page author's words.
std::string corsCause(const json::Value& status) {
  const std::string& error = text(at(status, "corsError"));
  const std::string& parameter = text(at(status, "failedParameter"));
  static const std::map<std::string_view, std::string_view> kSaid = {
      {"MissingAllowOriginHeader", "the answer has no Access-Control-Allow-Origin header"},
      {"MultipleAllowOriginValues", "the answer has more than one Access-Control-Allow-Origin"},
      {"InvalidAllowOriginValue", "the answer's Access-Control-Allow-Origin is not valid"},
      {"AllowOriginMismatch", "the answer's Access-Control-Allow-Origin does not name the page's"},
      {"WildcardOriginNotAllowed",
       "a request with credentials cannot be allowed by Access-Control-Allow-Origin: *"},
      {"InvalidAllowCredentials", "the answer's Access-Control-Allow-Credentials is not true"},
      {"PreflightMissingAllowOriginHeader",
       "the preflight's answer has no Access-Control-Allow-Origin header"},
      {"PreflightInvalidStatus", "the preflight's answer is not a success"},
      {"MethodDisallowedByPreflightResponse", "the preflight's answer does not allow the method"},
      {"HeaderDisallowedByPreflightResponse", "the preflight's answer does not allow a header"},
      {"CorsDisabledScheme", "the address's scheme does not allow cross-origin requests"},
      {"DisallowedByMode", "the request's mode (same-origin) forbids it"}};
  const auto known = kSaid.find(error);
  std::string why = known != kSaid.end() ? std::string(known->second) : words(error);
  if (!parameter.empty()) why += " (" + parameter + ")";
  return "blocked by CORS: " + why +
         "; the sandbox gives the page the opaque origin null, so every request is cross-origin";
}

// Why a request failed, from what the browser said of it; empty when it said nothing more than
// its error name.
std::string failureCause(const json::Value& p) {
  if (const json::Value& cors = at(p, "corsErrorStatus"); cors.isObject()) return corsCause(cors);
  const std::string& reason = text(at(p, "blockedReason"));
  const std::string& error = text(at(p, "errorText"));
  if (reason == "orb" || reason == "corb" || error == "net::ERR_BLOCKED_BY_ORB") {
    return "blocked by the browser's opaque-response rule (ORB): a file of this type cannot be "
           "used by the element that asked for it";
  }
  if (reason == "origin") {
    return "blocked by the browser: the element needs a file of the page's own origin, and the "
           "sandbox gives the page the opaque origin null";
  }
  if (reason == "mixed-content") return "blocked as mixed content (http from an https page)";
  if (reason == "content-type") return "blocked: the answer's content type does not fit";
  if (!reason.empty()) return "blocked by the browser (" + words(reason) + ")";
  static const std::map<std::string_view, std::string_view> kErrors = {
      {"net::ERR_NAME_NOT_RESOLVED", "the host name does not resolve"},
      {"net::ERR_CONNECTION_REFUSED", "the connection was refused"},
      {"net::ERR_CONNECTION_RESET", "the connection was reset"},
      {"net::ERR_EMPTY_RESPONSE", "the server closed the connection without an answer"},
      {"net::ERR_TIMED_OUT", "the request timed out"},
      {"net::ERR_INVALID_RESPONSE", "the answer is not valid"},
      {"net::ERR_FAILED", "the browser refused it without giving a reason"}};
  if (const auto known = kErrors.find(error); known != kErrors.end()) {
    return std::string(known->second) + " (" + error + ")";
  }
  if (error.empty()) return "the request failed and the browser gave no reason";
  return "network error " + error;
}

std::string keyOf(const finding& f) {
  return f.Kind + '\n' + f.Message + '\n' + f.File.value_or("") + '\n' +
         std::to_string(f.Line.value_or(0));
}

}  // namespace

Findings::Findings(findingsSetup setup, pageRequests page)
    : setup_(std::move(setup)), page_(std::move(page)) {
  root_ = setup_.pageURL.substr(0, setup_.pageURL.rfind('/') + 1);
  if (!setup_.missed) setup_.missed = std::make_shared<misses>();
}

const std::vector<std::string_view>& Findings::methods() {
  static const std::vector<std::string_view> kMethods = {"Fetch.requestPaused",
                                                         "Network.requestWillBeSent",
                                                         "Network.responseReceived",
                                                         "Network.responseReceivedExtraInfo",
                                                         "Network.loadingFinished",
                                                         "Network.loadingFailed",
                                                         "Page.domContentEventFired",
                                                         "Page.loadEventFired",
                                                         "Page.frameNavigated",
                                                         "Page.frameStoppedLoading",
                                                         "Runtime.exceptionThrown",
                                                         "Runtime.consoleAPICalled",
                                                         "Log.entryAdded",
                                                         "Audits.issueAdded"};
  return kMethods;
}

void Findings::event(std::string_view method, const json::Value& p) {
  static const std::map<std::string_view, void (Findings::*)(const json::Value&)> kHandlers = {
      {"Fetch.requestPaused", &Findings::requestPaused},
      {"Network.requestWillBeSent", &Findings::requestSent},
      {"Network.responseReceived", &Findings::responseReceived},
      {"Network.responseReceivedExtraInfo", &Findings::responseExtra},
      {"Network.loadingFinished", &Findings::loadingFinished},
      {"Network.loadingFailed", &Findings::loadingFailed},
      {"Page.domContentEventFired", &Findings::domContentLoaded},
      {"Page.loadEventFired", &Findings::loaded},
      {"Page.frameNavigated", &Findings::navigated},
      {"Page.frameStoppedLoading", &Findings::stoppedLoading},
      {"Runtime.exceptionThrown", &Findings::exceptionThrown},
      {"Runtime.consoleAPICalled", &Findings::consoleCalled},
      {"Log.entryAdded", &Findings::logEntry},
      {"Audits.issueAdded", &Findings::issueAdded},
      {"Browser.downloadWillBegin", &Findings::downloadBegun}};
  if (const auto it = kHandlers.find(method); it != kHandlers.end()) (this->*(it->second))(p);
}

std::string Findings::shown(std::string_view text) const {
  // The whole address of the root first, then its path alone (as a hint may give it: "X is
  // served at /PREFIX/X").
  std::string out(text);
  const std::string rootPath(urlPath(root_));
  if (rootPath.size() > 1) {
    const std::string servedAt = "served at " + rootPath;
    for (auto at = out.find(servedAt); at != std::string::npos; at = out.find(servedAt, at)) {
      out.replace(at, servedAt.size(), "served at the bundle's root as ");
    }
  }
  for (const std::string_view prefix : {std::string_view(root_), std::string_view(rootPath)}) {
    if (prefix.size() <= 1) continue;
    std::string next;
    std::string_view rest = out;
    for (auto at = rest.find(prefix); at != std::string_view::npos; at = rest.find(prefix)) {
      next += rest.substr(0, at);
      rest.remove_prefix(at + prefix.size());
    }
    next += rest;
    out = std::move(next);
  }
  return out;
}

bool Findings::room(const std::string& kind) {
  std::size_t& kept = kept_[kind];
  if (kept < kMaxFindingsPerKind) {
    ++kept;
    return true;
  }
  if (omitted_[kind]++ == 0) {
    // A stream that floods is turned off where it starts, so the browser keeps none of it.
    if ((kind == "console" || kind == "exception") && page_.stopConsole) page_.stopConsole();
    if (kind == "csp" && page_.stopViolations) page_.stopViolations();
  }
  return false;
}

pageOutcome Findings::outcome() const {
  pageOutcome r;
  if (startAt_ && domAt_) r.domContentLoadedMs = (*domAt_ - *startAt_) * 1000.0;
  if (startAt_ && loadAt_) r.loadMs = (*loadAt_ - *startAt_) * 1000.0;
  r.requests = requests_;
  r.bytes = bytes_;
  r.omitted = omitted_;
  // Violations first, then what was refused in the browser, then the requests in the order
  // they were made, then what the scripts said; each kind in the order it arrived.
  std::vector<finding>& all = r.findings;
  std::set<std::string> seen;
  const auto add = [&all, &seen](finding f) {
    if (seen.insert(keyOf(f)).second) all.push_back(std::move(f));
  };
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  for (const auto& [id, q] : requests_by_) order.emplace_back(q.seq, &id);
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < violations_.size(); ++i) {
    finding f = violations_[i];
    // A blocked element has no place of its own; its request has the page's line.
    if (!f.Line && !blockedOf_[i].empty()) {
      for (const auto& [seq, id] : order) {
        const request& q = requests_by_.at(*id);
        if (q.url == blockedOf_[i]) {
          f.File = q.file;
          f.Line = q.line;
          f.Column = q.column;
          break;
        }
      }
    }
    add(std::move(f));
  }
  for (const std::string_view kind : {"navigation", "blocked", "download", "sandbox"}) {
    for (const refusal& x : refused_) {
      if (x.kind != kind) continue;
      finding f{x.kind, "error", x.message, x.file, x.line, x.column};
      if (const auto it = requests_by_.find(x.networkId);
          !x.networkId.empty() && it != requests_by_.end()) {
        f.File = it->second.file;
        f.Line = it->second.line;
        f.Column = it->second.column;
      }
      add(std::move(f));
    }
  }
  for (const std::string_view kind : {"missing", "failed"}) {
    for (const auto& [seq, id] : order) {
      const request& q = requests_by_.at(*id);
      if (!q.counted || refusedIds_.count(*id) > 0) continue;
      if (auto f = network(*id, q); f && f->Kind == kind) add(std::move(*f));
    }
  }
  for (const std::string_view kind : {"exception", "console"}) {
    for (const finding& f : said_) {
      if (f.Kind == kind) add(f);
    }
  }
  return r;
}

std::vector<std::string> Findings::pending(std::size_t n) const {
  std::vector<std::pair<std::uint64_t, std::string>> open;
  for (const std::string& id : pending_) {
    const auto it = requests_by_.find(id);
    if (it == requests_by_.end() || !it->second.counted) continue;
    open.emplace_back(it->second.seq, fileOf(it->second.url).value_or(it->second.url));
  }
  std::sort(open.begin(), open.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < open.size() && i < n; ++i) out.push_back(open[i].second);
  return out;
}

// What a request that ended comes to: a missing file, a failure, or nothing.
std::optional<finding> Findings::network(const std::string& id, const request& q) const {
  const auto known = status_.find(id);
  const std::int64_t status = known == status_.end() ? 0 : known->second;
  const std::string rootedPath(urlPath(q.url));
  const bool published = setup_.published;
  const misses& missed = *setup_.missed;
  bool missedHere = false;
  if (!published) {
    std::lock_guard<std::mutex> held(setup_.missed->lock);
    missedHere = missed.hints.count(rootedPath) > 0 ||
                 (fileOf(q.url) && missed.hints.count(*fileOf(q.url)) > 0);
  }
  if ((status >= 400 && (published || status == 404)) || (missedHere && q.failed)) {
    std::string message = fileOf(q.url).value_or(q.url) + " was answered " + std::to_string(status);
    if (!published) {
      const std::optional<std::string> served = fileOf(q.url);
      const std::string asked = served && *served != q.url ? *served : rootedPath;
      std::lock_guard<std::mutex> held(setup_.missed->lock);
      auto found = missed.hints.find(asked);
      if (found == missed.hints.end()) found = missed.hints.find(rootedPath);
      message = "not served: " + asked;
      if (found != missed.hints.end() && found->second) message += ": " + shown(*found->second);
    }
    return finding{"missing", "error", std::move(message), q.file, q.line, q.column};
  }
  const std::string where = fileOf(q.url).value_or(q.url);
  if (status >= 400) {
    return finding{"failed", "error", where + " was answered " + std::to_string(status),
                   q.file,   q.line,  q.column};
  }
  if (q.failed && !q.blocked && !q.canceled) {
    std::string cause;
    if (const auto told = causes_.find(id); told != causes_.end()) cause = told->second;
    if (cause.empty()) cause = q.errorText;
    return finding{"failed", "error", where + ": " + cause, q.file, q.line, q.column};
  }
  return std::nullopt;
}

// Where a URL is shown: its served path below the page's folder, the entry for the page
// itself, otherwise the whole URL.
std::optional<std::string> Findings::fileOf(std::string_view url) const {
  if (url.empty()) return std::nullopt;
  if (url.substr(0, root_.size()) == root_) {
    std::string_view rest = url.substr(root_.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return setup_.entry;
    auto decoded = preview::decodePath(rest);
    return decoded ? *decoded : std::string(rest);
  }
  return std::string(url);
}

void Findings::place(const json::Value& url, const json::Value& line, const json::Value& column,
                     std::optional<std::string>& file, std::optional<std::int64_t>& atLine,
                     std::optional<std::int64_t>& atColumn) const {
  if (text(url).empty()) return;
  file = fileOf(text(url));
  atLine.reset();
  atColumn.reset();
  if (line.isNumber() && number(line) >= 0 && number(line) < 1e9) {
    atLine = static_cast<std::int64_t>(number(line)) + 1;
    if (column.isNumber() && number(column) >= 0 && number(column) < 1e9) {
      atColumn = static_cast<std::int64_t>(number(column)) + 1;
    }
  }
}

void Findings::locate(const json::Value& stack, const json::Value& fallback,
                      std::optional<std::string>& file, std::optional<std::int64_t>& line,
                      std::optional<std::int64_t>& column) const {
  for (const json::Value& f : asItems(at(stack, "callFrames"))) {
    if (text(at(f, "url")).empty()) continue;
    place(at(f, "url"), at(f, "lineNumber"), at(f, "columnNumber"), file, line, column);
    return;
  }
  place(at(fallback, "url"), at(fallback, "lineNumber"), at(fallback, "columnNumber"), file, line,
        column);
}

// Whether a request of the page may leave the browser: to the document's own origin, and
// online to the policy's allowed origins; data and blob addresses never leave it.
bool Findings::mayGo(std::string_view url) const {
  const auto colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (scheme == "data" || scheme == "blob") return true;
  const auto origin = originOf(url);
  if (!origin) return false;
  if (*origin == setup_.origin) return true;
  return !setup_.offline && bundle::allowedOrigin(*origin);
}

Findings::request* Findings::find(const json::Value& p) {
  const auto it = requests_by_.find(text(at(p, "requestId")));
  return it == requests_by_.end() ? nullptr : &it->second;
}

void Findings::say(finding f) {
  std::string key = keyOf(f);
  if (saidKeys_.count(key) > 0 || !room(f.Kind)) return;
  saidKeys_.insert(std::move(key));
  said_.push_back(std::move(f));
}

// Every request of the page stops here first: the browser goes on with it, or refuses it
// before it leaves (a navigation away is answered with no content, so the document stays).
void Findings::requestPaused(const json::Value& p) {
  const std::string& id = text(at(p, "requestId"));
  const std::string& url = text(at(at(p, "request"), "url"));
  if (mayGo(url)) {
    if (page_.letGo) page_.letGo(id);
    return;
  }
  const bool navigation =
      text(at(p, "resourceType")) == "Document" && text(at(p, "frameId")) == setup_.frameId;
  const auto& decide = navigation ? page_.answerNoContent : page_.refuse;
  if (decide) decide(id);
  refusal x;
  x.networkId = text(at(p, "networkId"));
  x.kind = navigation ? "navigation" : "blocked";
  if (!x.networkId.empty()) refusedIds_.insert(x.networkId);
  if (!room(x.kind)) return;
  const std::string shown = excerpt(url, kUrlChars);
  x.message = navigation
                  ? "the page tried to leave the document for " + shown +
                        ": only the document's own pages are opened"
                  : "refused " + shown +
                        (setup_.offline ? ": offline, only the document's own origin is reached"
                                        : ": neither the document's origin nor an allowed one");
  if (const auto it = requests_by_.find(x.networkId);
      !x.networkId.empty() && it != requests_by_.end()) {
    x.file = it->second.file;
    x.line = it->second.line;
    x.column = it->second.column;
  }
  refused_.push_back(std::move(x));
}

void Findings::requestSent(const json::Value& p) {
  const std::string& id = text(at(p, "requestId"));
  const json::Value& req = at(p, "request");
  const std::string& url = text(at(req, "url"));
  const std::string& type = text(at(p, "type"));
  touch();
  if (!at(p, "redirectResponse").isNull()) {
    if (request* q = find(p)) q->url = url;  // the same request, going on elsewhere
    return;
  }
  if (type == "Document" && !startAt_) startAt_ = number(at(p, "timestamp"));
  request r;
  r.seq = nextSeq_++;
  r.url = url;
  r.type = type;
  // The sandbox's violation reports are the browser's doing, not the page's requests.
  const std::string& contentType = text(at(at(req, "headers"), "Content-Type"));
  r.counted =
      !isFavicon(url) && type != "CSPViolationReport" && contentType != "application/csp-report";
  const json::Value& initiator = at(p, "initiator");
  locate(at(initiator, "stack"), initiator, r.file, r.line, r.column);
  // Only the page's own requests hold the wait: the browser's favicon request may never be
  // told to end when the page moves on.
  if (r.counted) {
    ++requests_;
    pending_.insert(id);
  }
  requests_by_.emplace(id, std::move(r));
}

void Findings::responseReceived(const json::Value& p) {
  status_[text(at(p, "requestId"))] = whole(at(at(p, "response"), "status"));
}

// Also sent when the response itself is withheld from the page (a 404 page for an image), and
// possibly before the request's own event: kept by id.
void Findings::responseExtra(const json::Value& p) {
  if (at(p, "statusCode").isNumber()) {
    status_[text(at(p, "requestId"))] = whole(at(p, "statusCode"));
  }
}

// A request that ended is kept only when it is a finding within its kind's bound; refused
// ones lend their place to their refusal.
void Findings::ended(const std::string& id) {
  const auto it = requests_by_.find(id);
  if (it == requests_by_.end()) return;
  request& q = it->second;
  q.ended = true;
  bool keep = false;
  if (refusedIds_.count(id) > 0) {
    for (refusal& x : refused_) {
      if (x.networkId == id && !x.file) {
        x.file = q.file;
        x.line = q.line;
        x.column = q.column;
      }
    }
  } else if (q.counted) {
    if (auto f = network(id, q)) keep = room(f->Kind);
  }
  // A violation's blocked element finds its place by its request's URL.
  if (!keep && q.blocked && blockedKept_ < kMaxFindingsPerKind) {
    ++blockedKept_;
    keep = true;
  }
  if (!keep) {
    requests_by_.erase(it);
    status_.erase(id);
  }
}

void Findings::loadingFinished(const json::Value& p) {
  touch();
  const std::string& id = text(at(p, "requestId"));
  pending_.erase(id);
  if (request* q = find(p); q && q->counted) {
    bytes_ += whole(at(p, "encodedDataLength"));
  }
  ended(id);
}

void Findings::loadingFailed(const json::Value& p) {
  touch();
  const std::string& id = text(at(p, "requestId"));
  pending_.erase(id);
  if (request* q = find(p)) {
    q->failed = true;
    q->blocked = text(at(p, "blockedReason")) == "csp";
    q->canceled = at(p, "canceled") == json::Value(true);
    q->errorText = excerpt(text(at(p, "errorText")), kMessageChars);
    if (std::string cause = failureCause(p); !cause.empty()) causes_[id] = std::move(cause);
    // A document that is not shown may have been a download: its place is kept for that.
    if (q->type == "Document" && q->canceled) {
      aborted_ = refusal{id, "download", q->url, q->file, q->line, q->column};
    }
  }
  ended(id);
}

// The page's places are given relative to the folder of the document it finally shows (a
// preview URL may be redirected into its folder).
void Findings::navigated(const json::Value& p) {
  const json::Value& frame = at(p, "frame");
  // The first document shown is the bundle's root; a move to another page keeps it, so that
  // its files are still named from the root (sub/page2.html).
  if (at(frame, "parentId").isNull() && !rooted_) {
    const std::string& url = text(at(frame, "url"));
    if (!url.empty()) root_ = url.substr(0, url.rfind('/') + 1);
    rooted_ = true;
  }
}

void Findings::stoppedLoading(const json::Value& p) {
  if (text(at(p, "frameId")) == setup_.frameId && startAt_) stopped_ = true;
}

void Findings::domContentLoaded(const json::Value& p) { domAt_ = number(at(p, "timestamp")); }
void Findings::loaded(const json::Value& p) { loadAt_ = number(at(p, "timestamp")); }

void Findings::exceptionThrown(const json::Value& p) {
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
  finding f{"exception", "error", excerpt(shown(message), 500), std::nullopt, std::nullopt};
  // The place it was raised: the stack's first frame, else the details' own place (none when
  // neither gives one).
  locate(at(d, "stackTrace"), d, f.File, f.Line, f.Column);
  say(std::move(f));
}

void Findings::consoleCalled(const json::Value& p) {
  const std::string& type = text(at(p, "type"));
  const bool error = type == "error" || type == "assert";
  if (!error && type != "warning") return;
  std::string message;
  for (const json::Value& a : asItems(at(p, "args"))) {
    if (message.size() > 500) break;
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
  finding f{"console", error ? "error" : "warning", excerpt(shown(message), 500), std::nullopt,
            std::nullopt};
  locate(at(p, "stackTrace"), json::Value(), f.File, f.Line, f.Column);
  say(std::move(f));
}

// The browser's own notices: a popup the sandbox refused is a navigation away that did not
// happen.
void Findings::logEntry(const json::Value& p) {
  const json::Value& e = at(p, "entry");
  const std::string& said = text(at(e, "text"));
  if (said.rfind("Download is disallowed", 0) == 0) {
    refusal x = aborted_.value_or(refusal{});
    aborted_.reset();
    std::optional<std::string> file = x.file;
    std::optional<std::int64_t> line = x.line;
    std::optional<std::int64_t> column = x.column;
    if (!file) place(at(e, "url"), json::Value(), json::Value(), file, line, column);
    download(x.message, file, line, column, "the sandbox refuses downloads (no allow-downloads)");
    return;
  }
  // A dialog or printing the sandbox ignored without an error (no allow-modals).
  if (said.rfind("Ignored call to '", 0) == 0) {
    const auto end = said.find("()'", 17);
    const std::string call = end == std::string::npos ? "a dialog" : said.substr(17, end - 17);
    if (!room("sandbox")) return;
    refusal x;
    x.kind = "sandbox";
    x.message = call + "() was ignored: the sandbox has no allow-modals" +
                (call == "confirm"  ? " (confirm returns false)"
                 : call == "prompt" ? " (prompt returns null)"
                                    : "");
    locate(at(e, "stackTrace"), e, x.file, x.line, x.column);
    refused_.push_back(std::move(x));
    return;
  }
  if (text(at(e, "source")) != "security" || said.rfind("Blocked opening", 0) != 0) return;
  if (!room("navigation")) return;
  refusal x;
  x.kind = "navigation";
  x.message = excerpt(shown(said), kMessageChars) + " (the sandbox has no allow-popups)";
  locate(at(e, "stackTrace"), e, x.file, x.line, x.column);
  refused_.push_back(std::move(x));
}

void Findings::download(const std::string& url, std::optional<std::string> file,
                        std::optional<std::int64_t> line, std::optional<std::int64_t> column,
                        std::string_view why) {
  if (!room("download")) return;
  refusal x;
  x.kind = "download";
  x.message =
      "the page started a download" +
      (url.empty() ? std::string() : " of " + excerpt(fileOf(url).value_or(url), kUrlChars)) +
      ": " + std::string(why);
  x.file = std::move(file);
  x.line = line;
  x.column = column;
  refused_.push_back(std::move(x));
}

// A download the sandbox let through is refused by the browser (its downloads are denied).
void Findings::downloadBegun(const json::Value& p) {
  download(text(at(p, "url")), std::nullopt, std::nullopt, std::nullopt, "downloads are refused");
}

void Findings::issueAdded(const json::Value& p) {
  const json::Value& issue = at(p, "issue");
  const std::string& code = text(at(issue, "code"));
  if (code == "CorsIssue") {
    const json::Value& d = at(at(issue, "details"), "corsIssueDetails");
    const std::string& id = text(at(at(d, "request"), "requestId"));
    if (!id.empty() && causes_.size() < 4 * kMaxFindingsPerKind) {
      causes_[id] = corsCause(at(d, "corsErrorStatus"));
    }
    return;
  }
  if (code != "ContentSecurityPolicyIssue") return;
  const json::Value& d = at(at(issue, "details"), "contentSecurityPolicyIssueDetails");
  if (at(d, "isReportOnly") == json::Value(true)) return;
  if (!room("csp")) return;
  const std::string url = text(at(d, "blockedURL"));
  std::string blocked = excerpt(fileOf(url).value_or(url), kUrlChars);
  if (url.empty()) {
    // The policy's own words for what it lacks, never the browser's internal names.
    const std::string& type = text(at(d, "contentSecurityPolicyViolationType"));
    blocked = type == "kEvalViolation"       ? "eval (the policy has no 'unsafe-eval')"
              : type == "kWasmEvalViolation" ? "WebAssembly (the policy has no 'wasm-unsafe-eval')"
              : type == "kInlineViolation"   ? "inline code (the policy has no 'unsafe-inline')"
              : type.find("TrustedTypes") != std::string::npos ? "a Trusted Types rule"
                                                               : "a rule of the policy";
  }
  finding f{"csp", "error", "blocked by " + text(at(d, "violatedDirective")) + ": " + blocked,
            std::nullopt, std::nullopt};
  // A location without a line is the document's origin only, no place: none is invented.
  const json::Value& where = at(d, "sourceCodeLocation");
  if (at(where, "lineNumber").isNumber() && number(at(where, "lineNumber")) >= 0) {
    place(at(where, "url"), at(where, "lineNumber"), at(where, "columnNumber"), f.File, f.Line,
          f.Column);
  }
  violations_.push_back(std::move(f));
  blockedOf_.push_back(url);
}

}  // namespace folivane::ops
