// "folivane_render": a local bundle or a published document loaded in headless Chromium, its
// report as one compact text and, when asked, its picture (one a view) as image items. The
// browser stays warm between the session's renders and ends after a quiet minute.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"
#include "ops/render.hpp"

namespace folivane::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageChars = 300;
// Room kept below the result cap for the members added after the findings are cut.
constexpr std::size_t kReportRoom = kResultCap - 256;
constexpr std::size_t kMaxViews = 4;

// At most this many renders of one server run at once (each has a browser of its own).
constexpr std::size_t kRenderSlots = 2;

// How long a warm browser waits unused before it is ended: a minute, or
// FOLIVANE_RENDER_IDLE_MS milliseconds (at least 10) when set.
std::chrono::milliseconds idleTime() {
  if (const char* set = std::getenv("FOLIVANE_RENDER_IDLE_MS"); set != nullptr && *set != '\0') {
    char* end = nullptr;
    const long long ms = std::strtoll(set, &end, 10);
    if (end != nullptr && *end == '\0' && ms >= 10 && ms <= 3600000) {
      return std::chrono::milliseconds(ms);
    }
  }
  return std::chrono::minutes(1);
}

// The render slots of the server: a call takes one or waits its turn, cancellable. Each slot
// keeps its browser warm for the next call; a watcher ends a browser left unused for the idle
// time, and every one ends when the session ends.
class RenderSlots {
 public:
  ~RenderSlots() { endAll(); }

  // Waits for a free slot, checking `interrupted` every 50 ms; its index. Errors: the
  // interruption's.
  Result<std::size_t> take(const std::function<Status()>& interrupted) {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      // A slot with a browser running is taken first; a browser that is opening its next page
      // is waited for rather than another one started.
      std::size_t pick = kRenderSlots;
      bool preparing = false;
      for (std::size_t i = 0; i < kRenderSlots; ++i) {
        preparing = preparing || slots_[i].preparing;
        if (slots_[i].busy) continue;
        if (pick == kRenderSlots || (slots_[i].warm.running() && !slots_[pick].warm.running())) {
          pick = i;
        }
      }
      if (pick < kRenderSlots && preparing && !slots_[pick].warm.running()) pick = kRenderSlots;
      if (pick < kRenderSlots) {
        slots_[pick].busy = true;
        return pick;
      }
      if (auto stop = interrupted(); !stop) return stop.error();
      freed_.wait_for(held, std::chrono::milliseconds(50));
    }
  }
  ops::WarmBrowser& warm(std::size_t i) { return slots_[i].warm; }
  // Gives the slot back once its browser has opened the next render's page (the call's answer
  // is not held up by it: the watcher opens it).
  void give(std::size_t i) {
    {
      std::lock_guard<std::mutex> held(lock_);
      slot& s = slots_[i];
      s.lastUsed = Clock::now();
      if (s.warm.running() && !stopping_) {
        s.preparing = true;  // still busy until the watcher has prepared it
      } else {
        s.busy = false;
      }
      if (!watcher_.joinable() && !stopping_) watcher_ = std::thread([this] { watch(); });
    }
    freed_.notify_all();
  }
  // Ends every browser and the watcher (the session is over).
  void endAll() {
    {
      std::lock_guard<std::mutex> held(lock_);
      stopping_ = true;
    }
    freed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> held(lock_);
    for (slot& s : slots_) {
      if (!s.busy) s.warm.end();
    }
  }

 private:
  struct slot {
    bool busy = false;
    bool preparing = false;  // busy: the watcher opens the next render's page
    Clock::time_point lastUsed{};
    ops::WarmBrowser warm;
  };

  void watch() {
    const auto idle = idleTime();
    std::unique_lock<std::mutex> held(lock_);
    while (!stopping_) {
      for (slot& s : slots_) {
        if (!s.preparing) continue;
        held.unlock();
        s.warm.prepare();
        held.lock();
        s.preparing = false;
        s.busy = false;
        freed_.notify_all();
      }
      auto next = Clock::now() + idle;
      for (slot& s : slots_) {
        if (s.busy || !s.warm.running()) continue;
        if (Clock::now() >= s.lastUsed + idle) {
          s.warm.end();
        } else {
          next = std::min(next, s.lastUsed + idle);
        }
      }
      freed_.wait_until(held, next, [this] {
        return stopping_ ||
               std::any_of(slots_.begin(), slots_.end(), [](const slot& s) { return s.preparing; });
      });
    }
    // The session is over: a slot still to be prepared is given back as it is.
    for (slot& s : slots_) {
      if (s.preparing) s.preparing = s.busy = false;
    }
  }

  std::mutex lock_;
  std::condition_variable freed_;
  std::array<slot, kRenderSlots> slots_;
  std::thread watcher_;
  bool stopping_ = false;
};

RenderSlots& renderSlots() {
  static RenderSlots slots;
  return slots;
}

// One view's report as the tool gives it: its findings cut to fit `room`, counted in
// "findings_omitted"; the picture's size (its data under kPictureMember for the caller).
Result<json::Value> shaped(ops::renderReport& report, std::size_t room, bool asked,
                           const std::function<Status()>& interrupted, bool withView,
                           std::string& picture) {
  for (ops::finding& f : report.findings) f.Message = excerpt(f.Message, kMessageChars);
  // Findings beyond the bound are counted, never dropped silently. Each is sized once and the
  // list cut once: the report without findings, then as many as fit in their order.
  json::Value value = ops::reportJSON(report);
  json::Object& out = *value.object();
  json::Array& findings = *out["findings"].array();
  json::Array all = std::move(findings);
  findings.clear();
  std::size_t size = json::compact(value).size();
  std::size_t kept = 0;
  for (; kept < all.size(); ++kept) {
    if (auto stop = interrupted(); !stop) return stop.error();
    const std::size_t one = json::compact(all[kept]).size() + 1;  // and its comma
    if (size + one > room) break;
    size += one;
  }
  const std::size_t omitted = all.size() - kept;
  all.resize(kept);
  findings = std::move(all);
  out["findings_omitted"] = static_cast<std::int64_t>(omitted);
  if (withView) out["view"] = ops::viewJSON(report.view);
  if (!report.picture.empty()) {
    out["picture"] =
        json::Value(json::Object{{"width", report.pictureWidth}, {"height", report.pictureHeight}});
    out["screenshot"] = json::Value("attached: PNG, " + std::to_string(report.pictureWidth) +
                                    " x " + std::to_string(report.pictureHeight) + " px");
    picture = std::move(report.picture);
  } else if (asked) {
    out["picture"] = json::Value(
        "none: the page's picture stayed over its share of 1 MiB when "
        "scaled down");
  }
  return value;
}

}  // namespace

void endRenderBrowsers() { renderSlots().endAll(); }

Result<json::Value> renderTool(const service::client& c, const service::callOptions& call,
                               const json::Object& args, const ProgressFn& progress) {
  ops::renderRequest req;
  req.path = text(arg(args, "path"));
  req.documentId = text(arg(args, "document_id"));
  if (req.path.empty() == req.documentId.empty()) {
    return problem("missing_argument", "Give path or document_id (one of them)", 2);
  }
  if (!arg(args, "version").isNull() && req.documentId.empty()) {
    return problem("invalid_arguments", "version goes with document_id; leave it out with path", 2);
  }
  if (const json::Value& v = arg(args, "version"); v.isNumber()) req.version = wholeCount(v);
  if (const json::Value& v = arg(args, "width"); v.isNumber()) req.width = wholeCount(v);
  if (const json::Value& v = arg(args, "height"); v.isNumber()) req.height = wholeCount(v);
  const json::Value& views = arg(args, "views");
  if (views.isArray()) {
    if (!arg(args, "width").isNull() || !arg(args, "height").isNull()) {
      return problem("invalid_arguments", "Give views, or width and height, not both", 2);
    }
    for (const json::Value& v : *views.array()) {
      auto view = ops::viewNamed(text(v));
      if (!view) {
        return problem("invalid_arguments",
                       "A view is \"phone\" or WIDTHxHEIGHT from 200 to 4096 each, not " +
                           excerpt(text(v), 40),
                       2);
      }
      req.views.push_back(*view);
    }
    if (req.views.empty() || req.views.size() > kMaxViews) {
      return problem("invalid_arguments", "Give from 1 to 4 views", 2);
    }
  }
  req.fullPage = arg(args, "full_page") == json::Value(true);
  req.inlinePicture = arg(args, "screenshot") == json::Value(true);
  const auto cancel = call.cancel;
  req.interrupted = [cancel]() -> Status {
    if (cancel && cancel->cancelled()) return problem("cancelled", "The call was cancelled", 1);
    return {};
  };
  if (progress) {
    // The steps told: the wait for a render slot, the browser, the page, and the picture when
    // one is asked; the total is their number.
    const std::uint64_t total = req.inlinePicture ? 4 : 3;
    req.progress = [progress, total](ops::renderStep step) {
      switch (step) {
        case ops::renderStep::starting:
          return progress(2, total);
        case ops::renderStep::loading:
          return progress(3, total);
        case ops::renderStep::picture:
          return progress(4, total);
      }
    };
    progress(1, total);  // told at once, before the wait
  }
  auto taken = renderSlots().take(req.interrupted);
  if (!taken) return taken.error();
  const std::size_t slot = *taken;
  struct slotHeld {
    std::size_t slot;
    ~slotHeld() { renderSlots().give(slot); }
  } const held{slot};
  req.warm = &renderSlots().warm(slot);
  auto reports = ops::renderViews(c, req, call);
  if (!reports) return reports.error();
  if (!views.isArray()) {
    std::string picture;
    auto one =
        shaped(reports->front(), kReportRoom, req.inlinePicture, req.interrupted, false, picture);
    if (!one) return one.error();
    json::Object& out = *one->object();
    out["untrusted_page_text"] = true;
    if (!picture.empty()) out[std::string(kPictureMember)] = std::move(picture);
    return one;
  }
  // Several views share the result's room and the picture bound.
  json::Array shapedViews;
  json::Array pictures;
  const std::size_t room = (kReportRoom - 64) / reports->size();
  for (ops::renderReport& report : *reports) {
    std::string picture;
    auto one = shaped(report, room, req.inlinePicture, req.interrupted, true, picture);
    if (!one) return one.error();
    shapedViews.push_back(std::move(*one));
    if (!picture.empty()) pictures.push_back(json::Value(std::move(picture)));
  }
  json::Object out{{"views", json::Value(std::move(shapedViews))},
                   {"untrusted_page_text", json::Value(true)}};
  if (!pictures.empty()) out[std::string(kPictureMember)] = json::Value(std::move(pictures));
  return json::Value(std::move(out));
}

}  // namespace folivane::mcp
