// "folivane_render": a local bundle or a published document loaded in headless Chromium, its
// report as one compact text and, when asked, its picture as an image item.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/text.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"
#include "ops/render.hpp"

namespace folivane::mcp {

namespace {

constexpr std::size_t kMessageChars = 300;
// Room kept below the result cap for the members added after the findings are cut.
constexpr std::size_t kReportRoom = kResultCap - 256;

// At most this many renders of one server run at once (each has a browser of its own).
constexpr int kRenderSlots = 2;

// The render slots of the server: a call takes one or waits its turn, cancellable.
class RenderSlots {
 public:
  // Waits for a free slot, checking `interrupted` every 50 ms. Errors: the interruption's.
  Status take(const std::function<Status()>& interrupted) {
    std::unique_lock<std::mutex> held(lock_);
    while (free_ == 0) {
      if (auto stop = interrupted(); !stop) return stop;
      freed_.wait_for(held, std::chrono::milliseconds(50));
    }
    --free_;
    return {};
  }
  void give() {
    {
      std::lock_guard<std::mutex> held(lock_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  int free_ = kRenderSlots;
};

RenderSlots& renderSlots() {
  static RenderSlots slots;
  return slots;
}

}  // namespace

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
  req.fullPage = arg(args, "full_page") == json::Value(true);
  req.inlinePicture = arg(args, "screenshot") == json::Value(true);
  const auto cancel = call.cancel;
  req.interrupted = [cancel]() -> Status {
    if (cancel && cancel->cancelled()) return problem("cancelled", "The call was cancelled", 1);
    return {};
  };
  if (progress) {
    req.progress = [progress](ops::renderStep step) {
      switch (step) {
        case ops::renderStep::starting:
          return progress(1, 4);
        case ops::renderStep::loading:
          return progress(2, 4);
        case ops::renderStep::picture:
          return progress(3, 4);
      }
    };
    // Step 0: waiting for a render slot (told at once, before the wait).
    progress(0, 4);
  }
  if (auto taken = renderSlots().take(req.interrupted); !taken) return taken.error();
  struct slotHeld {
    ~slotHeld() { renderSlots().give(); }
  } const slot;
  auto report = ops::render(c, req, call);
  if (!report) return report.error();
  for (ops::finding& f : report->findings) f.Message = excerpt(f.Message, kMessageChars);
  // Findings beyond the bound are counted, never dropped silently. Each is sized once and the
  // list cut once: the report without findings, then as many as fit in their order.
  json::Value shaped = ops::reportJSON(*report);
  json::Array& findings = *(*shaped.object())["findings"].array();
  json::Array all = std::move(findings);
  findings.clear();
  std::size_t size = json::compact(shaped).size();
  std::size_t kept = 0;
  for (; kept < all.size(); ++kept) {
    if (auto stop = req.interrupted(); !stop) return stop.error();
    const std::size_t one = json::compact(all[kept]).size() + 1;  // and its comma
    if (size + one > kReportRoom) break;
    size += one;
  }
  const std::size_t omitted = all.size() - kept;
  all.resize(kept);
  findings = std::move(all);
  json::Object& out = *shaped.object();
  out["findings_omitted"] = static_cast<std::int64_t>(omitted);
  out["untrusted_page_text"] = true;
  if (!report->picture.empty()) {
    out["picture"] = json::Value(
        json::Object{{"width", report->pictureWidth}, {"height", report->pictureHeight}});
    out[std::string(kPictureMember)] = std::move(report->picture);
  } else if (req.inlinePicture) {
    out["picture"] = json::Value("none: the page's picture stayed over 1 MiB when scaled down");
  }
  return shaped;
}

}  // namespace folivane::mcp
