#pragma once
// One page of the browser over its session: the target created and attached, its domains
// enabled, and every command `render` gives a page as a function (opening, sizing, reading in a
// world of our own, the layout, the picture, the decisions on paused requests, turning streams
// off, stopping its script). Knows nothing of bundles, findings or the service.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/connection.hpp"

namespace folivane::browser {

// The content's size in CSS pixels, as the browser's layout gives it (0 for a value that is
// not a finite number from 0 to a million).
struct contentSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The view a page is shown in: its size in CSS pixels, the device's pixels per CSS pixel, and
// whether it is a phone's (a mobile user agent, touch, the mobile layout's viewport).
struct viewMetrics {
  std::int64_t width = 1280;
  std::int64_t height = 800;
  double scale = 1.0;
  bool mobile = false;
};

// The user agent a mobile view announces.
inline constexpr std::string_view kMobileUserAgent =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Mobile Safari/537.36";

// A part of the page to take a picture of, in CSS pixels, scaled by `scale`.
struct pictureClip {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;
  bool beyondViewport = false;
};

class Page {
 public:
  // Creates a browser context of its own (no storage, cookies or cache shared with any other
  // page), a blank target in it, and attaches to it. Errors: the connection's.
  static Result<Page> open(Connection& connection, Deadline deadline);

  Page(Page&& other) noexcept;
  Page& operator=(Page&&) = delete;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  // Drops the page's subscriptions (the browser's context stays until close()).
  ~Page();

  // Drops the page's subscriptions now (what they would tell has gone).
  void off() { connection_.off(session_); }
  // Ends the page's context in the browser, with everything it held. Errors: the connection's.
  Status close(Deadline deadline);

  const std::string& sessionId() const { return session_; }
  const std::string& frameId() const { return frame_; }  // the main frame's
  Connection& connection() { return connection_; }

  // Subscribes to an event of this page's session (or, `browserWide`, of the browser itself).
  void on(std::string_view method, std::function<void(const json::Value&)> handler,
          bool browserWide = false);

  // The domains render reads (Inspector, Page, Runtime, Network, Log, Audits), every request
  // paused for a decision (Fetch), downloads denied and told. Waits for the last answer only.
  Status enable(Deadline deadline);
  Status setViewport(std::int64_t width, std::int64_t height, Deadline deadline);
  // The view's size and scale, and for a phone's its user agent and touch.
  Status setView(const viewMetrics& view, Deadline deadline);
  // Opens `url`; the browser's refusal to open it ("net::...") when it gave one, else empty.
  Result<std::string> navigate(const std::string& url, Deadline deadline);

  // A script run in the page's own world before any of the page's scripts, in every document
  // the page opens. Errors: the connection's.
  Status addScriptBeforePage(const std::string& source, Deadline deadline);
  // Evaluates an expression in the page's own world; returns its value.
  Result<json::Value> evaluateMain(const std::string& expression, Deadline deadline);

  // Evaluates an expression in an isolated world of our own, where the page's changes to the
  // built-ins do not reach; returns its value.
  Result<json::Value> evaluateIsolated(const std::string& expression, Deadline deadline);
  Result<contentSize> layout(Deadline deadline);
  // A PNG of `clip`: decoded into `data` as it arrives when given (the result then holds no
  // data), else the answer's base64 "data".
  Result<json::Value> picture(const pictureClip& clip, Deadline deadline,
                              const Base64Decoder::Sink* data = nullptr);

  // Decisions on a request paused by the browser (its Fetch id); sent without waiting.
  void letGo(const std::string& id);
  void refuse(const std::string& id);
  void answerNoContent(const std::string& id);  // a navigation that goes nowhere
  // Streams turned off at their source; the console's backlog is dropped unread and its errors
  // and warnings counted (Connection::mutedCount).
  void stopConsole();
  void stopViolations();
  // Ends the script that is running and runs no more of the page's scripts. Errors: the
  // connection's.
  Status stopScripts(Deadline deadline);

 private:
  Page(Connection& connection, std::string session, std::string frame, std::string context)
      : connection_(connection),
        session_(std::move(session)),
        frame_(std::move(frame)),
        context_(std::move(context)) {}
  void post(std::string_view method, json::Value params = {});

  Connection& connection_;
  std::string session_;
  std::string frame_;
  std::string context_;                // the browser context's id; empty once closed
  std::optional<std::int64_t> world_;  // the isolated world's execution context
};

}  // namespace folivane::browser
