/*
 * Drives one page of the browser over a shared Connection: a context of its own, a blank target in
 * it and a session attached to that target. Setup, measurements and pictures wait for their
 * answers up to a deadline, while decisions on paused requests and the switches that silence
 * events are posted without waiting. Events come back through handlers registered under the
 * session id, which lets the destructor drop them together. The context itself goes only through
 * close().
 */
#include "browser/page.hpp"

#include <cmath>
#include <utility>

namespace folivane::browser {

namespace {

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// Rounds up so that a fractional edge is not cut off: 1080.2 gives 1081. Anything that is not a
// number from 0 to 1000000 gives 0, and the range is checked before the cast because converting an
// out-of-range double is undefined.
std::int64_t pixels(const json::Value& v) {
  if (!v.isNumber()) return 0;
  const double n = number(v);
  if (!std::isfinite(n) || n < 0 || n > 1e6) return 0;
  return static_cast<std::int64_t>(std::ceil(n));
}

}  // namespace

// Each step feeds the next: the context's id places the target, the target's id is attached to,
// and the attachment yields the session id that later commands carry.
Result<Page> Page::open(Connection& connection, Deadline deadline) {
  auto context = connection.call("Target.createBrowserContext", object({{"disposeOnDetach", true}}),
                                 "", deadline);
  if (!context) return context.error();
  const std::string contextId = text(at(*context, "browserContextId"));
  json::Object target{{"url", json::Value("about:blank")}};
  if (!contextId.empty()) target.emplace("browserContextId", contextId);
  auto created =
      connection.call("Target.createTarget", json::Value(std::move(target)), "", deadline);
  if (!created) return created.error();
  // With "flatten", the session's traffic travels as ordinary messages marked with its session id,
  // which is what Connection sends and dispatches by.
  auto attached = connection.call(
      "Target.attachToTarget", object({{"targetId", at(*created, "targetId")}, {"flatten", true}}),
      "", deadline);
  if (!attached) return attached.error();
  return Page(connection, text(at(*attached, "sessionId")), text(at(*created, "targetId")),
              contextId);
}

// The session and context ids are exchanged for empty strings, not merely moved, because empty is
// what tells the destructor and close() that there is nothing left to do.
Page::Page(Page&& other) noexcept
    : connection_(other.connection_),
      session_(std::exchange(other.session_, {})),
      frame_(std::move(other.frame_)),
      context_(std::exchange(other.context_, {})),
      world_(other.world_) {}

// A moved-from page must not get here with an empty id: that is the owner name of subscriptions
// made without one, and off() would drop those.
Page::~Page() {
  if (!session_.empty()) connection_.off(session_);
}

// The id is given up before the answer is known, so a second call sends nothing and succeeds, even
// when the first one failed.
Status Page::close(Deadline deadline) {
  if (context_.empty()) return {};
  auto disposed =
      connection_.call("Target.disposeBrowserContext",
                       object({{"browserContextId", std::exchange(context_, {})}}), "", deadline);
  if (!disposed) return disposed.error();
  return {};
}

// Connection tells every owner's handler about a method's events, whichever session they came
// from, so the filter is here. The session id is captured by value and the subscription survives a
// move of the page.
void Page::on(std::string_view method, std::function<void(const json::Value&)> handler,
              bool browserWide) {
  connection_.on(
      std::string(method),
      [session = session_, handler = std::move(handler), browserWide](const json::Value& p,
                                                                      const std::string& s) {
        if (s == session || (browserWide && s.empty())) handler(p);
      },
      session_);
}

void Page::post(std::string_view method, json::Value params) {
  (void)connection_.post(method, std::move(params), session_);
}

// Subscribe with on() first, since events that arrive during the final wait are dispatched at
// once. The posts report only a failure to send; a refusal is returned only for Audits.enable.
Status Page::enable(Deadline deadline) {
  // Sent together; the answers come in order, so the last one's tells that all were taken.
  for (const char* domain :
       {"Inspector.enable", "Page.enable", "Runtime.enable", "Network.enable", "Log.enable"}) {
    if (auto sent = connection_.post(domain, json::Value(), session_); !sent) return sent;
  }
  // The pattern "*" pauses every request of the page until letGo, refuse or answerNoContent is
  // called with its id; an undecided request stays pending.
  if (auto sent = connection_.post(
          "Fetch.enable",
          object({{"patterns", json::Value(json::Array{object({{"urlPattern", "*"}})})}}),
          session_);
      !sent) {
    return sent;
  }
  // Downloads are decided per browser context: this page's.
  json::Object downloads{{"behavior", json::Value("deny")}, {"eventsEnabled", json::Value(true)}};
  if (!context_.empty()) downloads.emplace("browserContextId", context_);
  if (auto sent =
          connection_.post("Browser.setDownloadBehavior", json::Value(std::move(downloads)), "");
      !sent) {
    return sent;
  }
  auto enabled = connection_.call("Audits.enable", json::Value(), session_, deadline);
  if (!enabled) return enabled.error();
  return {};
}

Status Page::setViewport(std::int64_t width, std::int64_t height, Deadline deadline) {
  auto sized = connection_.call(
      "Emulation.setDeviceMetricsOverride",
      object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}),
      session_, deadline);
  if (!sized) return sized.error();
  return {};
}

Status Page::setView(const viewMetrics& view, Deadline deadline) {
  // Posted ahead of the awaited metrics command. Call this before navigate, or the page's own
  // request goes out with the earlier user agent.
  if (view.mobile) {
    if (auto sent = connection_.post("Emulation.setUserAgentOverride",
                                     object({{"userAgent", kMobileUserAgent}}), session_);
        !sent) {
      return sent;
    }
    if (auto sent = connection_.post("Emulation.setTouchEmulationEnabled",
                                     object({{"enabled", true}, {"maxTouchPoints", 5}}), session_);
        !sent) {
      return sent;
    }
  }
  auto sized = connection_.call("Emulation.setDeviceMetricsOverride",
                                object({{"width", view.width},
                                        {"height", view.height},
                                        {"deviceScaleFactor", view.scale},
                                        {"mobile", view.mobile}}),
                                session_, deadline);
  if (!sized) return sized.error();
  return {};
}

// Failure has two forms: an error when the command itself fails, and a non-empty string when the
// browser took the command but could not load the address. Neither outcome waits for the page to
// finish loading.
Result<std::string> Page::navigate(const std::string& url, Deadline deadline) {
  auto navigated = connection_.call("Page.navigate", object({{"url", url}}), session_, deadline);
  if (!navigated) return navigated.error();
  return text(at(*navigated, "errorText"));
}

// The script runs in documents created from now on, ahead of their own scripts, so it has to be
// added before navigate.
Status Page::addScriptBeforePage(const std::string& source, Deadline deadline) {
  auto added = connection_.call("Page.addScriptToEvaluateOnNewDocument",
                                object({{"source", source}}), session_, deadline);
  if (!added) return added.error();
  return {};
}

// Runs among the page's own globals, which its scripts may have changed. An expression that throws
// is not an error here, as only the command's failure is checked.
Result<json::Value> Page::evaluateMain(const std::string& expression, Deadline deadline) {
  auto evaluated = connection_.call("Runtime.evaluate",
                                    object({{"expression", expression}, {"returnByValue", true}}),
                                    session_, deadline);
  if (!evaluated) return evaluated.error();
  return at(at(*evaluated, "result"), "value");
}

Result<json::Value> Page::evaluateIsolated(const std::string& expression, Deadline deadline) {
  // The world shares the DOM but not the page's globals. It is made once and its id reused, yet it
  // lasts only as long as its document, so the first call belongs after navigate.
  if (!world_) {
    auto world = connection_.call("Page.createIsolatedWorld",
                                  object({{"frameId", frame_}, {"worldName", "folivane-report"}}),
                                  session_, deadline);
    if (!world) return world.error();
    world_ = static_cast<std::int64_t>(number(at(*world, "executionContextId")));
  }
  auto evaluated = connection_.call(
      "Runtime.evaluate",
      object({{"expression", expression}, {"contextId", *world_}, {"returnByValue", true}}),
      session_, deadline);
  if (!evaluated) return evaluated.error();
  return at(at(*evaluated, "result"), "value");
}

Result<contentSize> Page::layout(Deadline deadline) {
  auto metrics = connection_.call("Page.getLayoutMetrics", json::Value(), session_, deadline);
  if (!metrics) return metrics.error();
  const json::Value& content = at(*metrics, "cssContentSize");
  return contentSize{pixels(at(content, "width")), pixels(at(content, "height"))};
}

// Without `data` the whole base64 answer must fit the connection's message bound: at the default 8
// MiB, about 6 MiB of PNG.
Result<json::Value> Page::picture(const pictureClip& clip, Deadline deadline,
                                  const Base64Decoder::Sink* data) {
  return connection_.call("Page.captureScreenshot",
                          object({{"format", "png"},
                                  {"captureBeyondViewport", clip.beyondViewport},
                                  {"clip", object({{"x", 0},
                                                   {"y", 0},
                                                   {"width", clip.width},
                                                   {"height", clip.height},
                                                   {"scale", clip.scale}})}}),
                          session_, deadline, data);
}

// Like the two below, posted and not called, so that an event handler can use it while a call
// further up is still waiting for its own answer.
void Page::letGo(const std::string& id) {
  post("Fetch.continueRequest", object({{"requestId", id}}));
}

void Page::refuse(const std::string& id) {
  post("Fetch.failRequest", object({{"requestId", id}, {"errorReason", "BlockedByClient"}}));
}

// A navigation answered with 204 leaves the current document in place.
void Page::answerNoContent(const std::string& id) {
  post("Fetch.fulfillRequest", object({{"requestId", id}, {"responseCode", 204}}));
}

void Page::stopConsole() {
  post("Runtime.discardConsoleEntries");
  post("Runtime.disable");
  // What is already on its way is dropped unread; its errors and warnings are counted.
  connection_.mute("Runtime.consoleAPICalled",
                   {R"("type":"error")", R"("type":"warning")", R"("type":"assert")"});
}

// Nothing is muted here, so reports already in the pipe still reach their handlers.
void Page::stopViolations() { post("Audits.disable"); }

// Termination ends only what is running now; the second command keeps further scripts from
// starting. In the other order, an endless loop could hold up the awaited answer until the
// deadline.
Status Page::stopScripts(Deadline deadline) {
  // Ending the running script is taken even while the page's thread is busy.
  post("Runtime.terminateExecution");
  auto disabled = connection_.call("Emulation.setScriptExecutionDisabled",
                                   object({{"value", true}}), session_, deadline);
  if (!disabled) return disabled.error();
  return {};
}

}  // namespace folivane::browser
