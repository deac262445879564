#include "cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/signals.hpp"

namespace folivane::cli {

namespace {

using std::chrono::steady_clock;

// Erases the current terminal line and returns to its first column.
constexpr std::string_view kClearLine = "\r\x1b[2K";
// Below this the rate is mostly noise, so it is not shown yet.
constexpr auto kRateAfter = std::chrono::milliseconds(250);

// Terminals that do not understand the clear-line sequence get spaces instead.
bool dumbTerminal() {
  const char* term = std::getenv("TERM");
  return term && std::string_view(term) == "dumb";
}

// What the clean-up action needs to erase a line that is on the screen: its width, for a dumb
// terminal. Only one progress line is shown at a time.
std::atomic<std::size_t> gShownWidth{0};
std::atomic<bool> gShownDumb{false};

// Ctrl-C or a termination request while the line is shown: erase it before the signal ends the
// program. Runs in the signal handler: only async-signal-safe calls here.
void eraseOnSignal(std::intptr_t fdArg) {
  const int fd = static_cast<int>(fdArg);
  if (gShownDumb.load()) {
    static const char kSpaces[] = "                                ";
    writeFromHandler(fd, "\r");
    for (std::size_t left = gShownWidth.load(); left > 0;) {
      const std::size_t n = std::min(left, sizeof kSpaces - 1);
      writeFromHandler(fd, std::string_view(kSpaces, n));
      left -= n;
    }
    writeFromHandler(fd, "\r");
  } else {
    writeFromHandler(fd, kClearLine);
  }
}

// Columns of the terminal on `fd`, or 0 when unknown.
std::size_t columns(int fd) {
  if (fd < 0) return 0;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

Progress::Progress(std::string label, std::uint64_t total, const options& opts)
    : Progress(std::move(label), total, own_, progressWanted(opts)) {}

Progress::Progress(std::string label, std::uint64_t total, Output& out, bool enabled, Clock clock)
    : label_(std::move(label)),
      total_(total),
      out_(&out),
      enabled_(enabled),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      start_(clock_()) {}

Progress::~Progress() { finish(); }

void Progress::update(std::uint64_t done) {
  if (!enabled_ || finished_) return;
  done_ = total_ ? std::min(done, total_) : done;
  const auto now = clock_();
  // The moment everything is sent is shown at once: from then on the line waits for the answer.
  const bool justSent = total_ && done_ == total_ && !sentShown_;
  if (drawn_ && now - last_ < kInterval && !justSent) return;
  draw(now);
}

void Progress::update(std::uint64_t done, std::uint64_t total) {
  total_ = total;
  update(done);
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  if (!drawn_) return;
  drawn_ = false;
  catching_.reset();
  if (dumbTerminal()) {
    write("\r" + std::string(shownWidth_, ' ') + "\r");
  } else {
    write(std::string(kClearLine));
  }
}

std::string Progress::line(std::uint64_t done, steady_clock::duration elapsed) const {
  std::string text = label_ + " " + humanBytes(done);
  if (total_) {
    const auto percent =
        static_cast<unsigned>(std::min<std::uint64_t>(done, total_) * 100 / total_);
    text += " of " + humanBytes(total_) + "  " + std::to_string(percent) + "%";
    if (done >= total_) return text + "  waiting for the service";
  }
  if (elapsed >= kRateAfter) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(done) / seconds);
    text += "  " + humanBytes(rate) + "/s";
  }
  return text;
}

void Progress::draw(steady_clock::time_point now) {
  std::string text = line(done_, now - start_);
  // A line longer than the terminal would wrap, and the carriage return could then no longer
  // reach its start; the text is plain ASCII, so bytes are columns.
  if (const std::size_t cols = columns(out_->fd()); cols > 1 && text.size() >= cols) {
    text.resize(cols - 1);
  }
  if (dumbTerminal()) {
    const std::size_t pad = shownWidth_ > text.size() ? shownWidth_ - text.size() : 0;
    write("\r" + text + std::string(pad, ' '));
  } else {
    write(std::string(kClearLine) + text);
  }
  shownWidth_ = text.size();
  last_ = now;
  drawn_ = true;
  sentShown_ = total_ && done_ == total_;
  if (const int fd = out_->fd(); fd >= 0 && !catching_.active()) {
    gShownDumb = dumbTerminal();
    catching_ = CleanupAction(cleanupStep::eraseLine, eraseOnSignal, fd);
  }
  gShownWidth = shownWidth_;
}

void Progress::write(const std::string& text) {
  // The line is a courtesy: a failed write of it must never change the outcome of the command.
  (void)out_->write(text);
}

bool progressWanted(const options& opts) { return !opts.flag("json") && ::isatty(2) == 1; }

std::string humanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

}  // namespace folivane::cli
