#pragma once
// The findings of one rendered page, made from the DevTools events of its session as they
// arrive (JSON values, so that recorded streams can be replayed without a browser): violations
// of the sandbox, requests refused in the browser, missing files, failed requests, exceptions
// and console messages, the timings and counts; and the page's requests decided (let go or
// refused) through the commands it hands back. Each kind keeps its first findings only; the
// rest are counted, and a stream that floods is turned off at its source.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace folivane::ops {

// The first findings of each kind that are kept; later ones are counted.
inline constexpr std::size_t kMaxFindingsPerKind = 200;

struct finding {
  // csp, navigation, blocked, download, sandbox, missing, failed, exception, console, picture,
  // timeout
  std::string Kind;
  std::string Severity;  // error, warning
  std::string Message;
  std::optional<std::string> File;   // the served path, or the URL when outside the page
  std::optional<std::int64_t> Line;  // counted from 1
  std::optional<std::int64_t> Column = std::nullopt;  // counted from 1
};

// What the bundle's preview server reported of its misses: path -> hint.
struct misses {
  std::mutex lock;
  std::map<std::string, std::optional<std::string>, std::less<>> hints;
};

struct findingsSetup {
  std::string frameId;  // the page's main frame
  std::string pageURL;  // the address opened
  std::string origin;   // of the document: its requests go on
  std::string entry = "index.html";
  bool offline = false;    // only the document's origin is reached
  bool published = false;  // a published document (its misses have no hints)
  std::shared_ptr<misses> missed = std::make_shared<misses>();
};

// What the findings ask of the page: the browser's page layer in a run, a recorder in tests.
// Each may be empty.
struct pageRequests {
  std::function<void(const std::string& id)> letGo;            // a paused request goes on
  std::function<void(const std::string& id)> refuse;           // fails before it leaves
  std::function<void(const std::string& id)> answerNoContent;  // a navigation goes nowhere
  std::function<void()> stopConsole;     // no more console messages and exceptions
  std::function<void()> stopViolations;  // no more violation issues
};

// What the events came to, once the page is done.
struct pageOutcome {
  std::vector<finding> findings;                             // in the report's order
  std::map<std::string, std::int64_t, std::less<>> omitted;  // kind -> findings not kept
  std::optional<double> domContentLoadedMs;
  std::optional<double> loadMs;
  std::int64_t requests = 0;
  std::int64_t bytes = 0;
};

class Findings {
 public:
  using Clock = std::chrono::steady_clock;

  Findings(findingsSetup setup, pageRequests page);

  // The events this unit reads; others are ignored.
  static const std::vector<std::string_view>& methods();

  // One event of the page's session.
  void event(std::string_view method, const json::Value& params);

  // The load event, or the page's loading stopped without one (a navigation away, refused,
  // stops the document's own loading).
  bool loadFired() const { return loadAt_.has_value() || stopped_; }
  // No request pending, and none has begun or ended for `quiet`.
  bool quiet(Clock::duration quiet) const {
    return pending_.empty() && Clock::now() - lastChange_ >= quiet;
  }
  pageOutcome outcome() const;

  // The files (or addresses) of at most `n` requests still pending, in the order they were made.
  std::vector<std::string> pending(std::size_t n) const;

 private:
  struct request {
    std::uint64_t seq = 0;  // the order it was made in
    std::string url;
    std::string type;
    std::optional<std::string> file;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
    bool counted = true;
    bool failed = false;
    bool blocked = false;  // by the sandbox, told by its violation
    bool canceled = false;
    bool ended = false;
    std::string errorText;
  };
  struct refusal {
    std::string networkId;  // the Network domain's id of the request, when it has one
    std::string kind;       // navigation, blocked, download, sandbox
    std::string message;
    std::optional<std::string> file;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
  };

  // Whether one more finding of `kind` is kept; counts it as omitted otherwise, and turns its
  // stream off at its source the first time.
  bool room(const std::string& kind);
  std::optional<finding> network(const std::string& id, const request& q) const;
  std::optional<std::string> fileOf(std::string_view url) const;
  // A place as the protocol gives it (lines and columns from 0; -1 or absent for none).
  void place(const json::Value& url, const json::Value& line, const json::Value& column,
             std::optional<std::string>& file, std::optional<std::int64_t>& atLine,
             std::optional<std::int64_t>& atColumn) const;
  // The first frame of a stack with a URL, or the given place.
  void locate(const json::Value& stack, const json::Value& fallback,
              std::optional<std::string>& file, std::optional<std::int64_t>& line,
              std::optional<std::int64_t>& column) const;
  // A text of the browser's with the document's own address prefix left out.
  std::string shown(std::string_view text) const;
  bool mayGo(std::string_view url) const;
  void touch() { lastChange_ = Clock::now(); }
  request* find(const json::Value& p);
  void ended(const std::string& id);
  void say(finding f);

  void requestPaused(const json::Value& p);
  void requestSent(const json::Value& p);
  void responseReceived(const json::Value& p);
  void responseExtra(const json::Value& p);
  void loadingFinished(const json::Value& p);
  void loadingFailed(const json::Value& p);
  void navigated(const json::Value& p);
  void stoppedLoading(const json::Value& p);
  void domContentLoaded(const json::Value& p);
  void loaded(const json::Value& p);
  void exceptionThrown(const json::Value& p);
  void consoleCalled(const json::Value& p);
  void logEntry(const json::Value& p);
  void issueAdded(const json::Value& p);
  void downloadBegun(const json::Value& p);
  void download(const std::string& url, std::optional<std::string> file,
                std::optional<std::int64_t> line, std::optional<std::int64_t> column,
                std::string_view why);

  findingsSetup setup_;
  pageRequests page_;
  std::string root_;     // the bundle's root: files are named below it
  bool rooted_ = false;  // set by the first document the page showed
  bool stopped_ = false;
  std::uint64_t nextSeq_ = 0;
  std::size_t blockedKept_ = 0;  // requests kept for the place of their violation
  // In flight, and those ended that are findings (within each kind's bound).
  std::map<std::string, request, std::less<>> requests_by_;
  std::map<std::string, std::int64_t, std::less<>> status_;  // by request id
  std::vector<finding> violations_;
  std::vector<std::string> blockedOf_;  // the blocked URL of each violation
  std::vector<finding> said_;           // exceptions and console messages, each once
  std::set<std::string, std::less<>> saidKeys_;
  std::vector<refusal> refused_;  // navigations, blocked requests, downloads
  std::set<std::string, std::less<>> refusedIds_;
  std::optional<refusal> aborted_;  // the last document that was not shown (url in message)
  std::map<std::string, std::string, std::less<>> causes_;    // request id -> a cause told apart
  std::map<std::string, std::size_t, std::less<>> kept_;      // kind -> findings kept
  std::map<std::string, std::int64_t, std::less<>> omitted_;  // kind -> findings not kept
  std::set<std::string, std::less<>> pending_;
  Clock::time_point lastChange_ = Clock::now();
  std::optional<double> startAt_;
  std::optional<double> domAt_;
  std::optional<double> loadAt_;
  std::int64_t requests_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace folivane::ops
