#include "cli/progress.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

// What the interrupt handler needs to erase a line that is on the screen: its descriptor (-1:
// none) and, for a dumb terminal, its width. Only one progress line is shown at a time.
std::atomic<int> gShownFd{-1};
std::atomic<std::size_t> gShownWidth{0};
std::atomic<bool> gShownDumb{false};
struct sigaction gPreviousInt {};
struct sigaction gPreviousTerm {};

void writeAll(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Ctrl-C or a termination request while the line is shown: erase it, then let the signal do
// what it did before (normally end the process). Only async-signal-safe calls here.
extern "C" void eraseOnSignal(int sig) {
  const int fd = gShownFd.exchange(-1);
  if (fd >= 0) {
    if (gShownDumb.load()) {
      static const char kSpaces[] = "                                ";
      writeAll(fd, "\r", 1);
      for (std::size_t left = gShownWidth.load(); left > 0;) {
        const std::size_t n = std::min(left, sizeof kSpaces - 1);
        writeAll(fd, kSpaces, n);
        left -= n;
      }
      writeAll(fd, "\r", 1);
    } else {
      writeAll(fd, kClearLine.data(), kClearLine.size());
    }
  }
  ::sigaction(sig, sig == SIGINT ? &gPreviousInt : &gPreviousTerm, nullptr);
  ::raise(sig);
}

void catchInterrupts(int fd, bool dumb) {
  gShownDumb = dumb;
  gShownFd = fd;
  struct sigaction sa {};
  sa.sa_handler = eraseOnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &gPreviousInt);
  ::sigaction(SIGTERM, &sa, &gPreviousTerm);
  // A signal this process was started ignoring (a background job's Ctrl-C) stays ignored.
  if (gPreviousInt.sa_handler == SIG_IGN) ::sigaction(SIGINT, &gPreviousInt, nullptr);
  if (gPreviousTerm.sa_handler == SIG_IGN) ::sigaction(SIGTERM, &gPreviousTerm, nullptr);
}

// Puts back what was there before, unless someone else has replaced the handler since (the
// download's own clean-up handler comes and goes inside the line's lifetime).
void releaseInterrupts() {
  gShownFd = -1;
  for (const auto& [sig, previous] :
       {std::pair{SIGINT, &gPreviousInt}, std::pair{SIGTERM, &gPreviousTerm}}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == eraseOnSignal) {
      ::sigaction(sig, previous, nullptr);
    }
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
  if (catching_) {
    releaseInterrupts();
    catching_ = false;
  }
  if (dumbTerminal()) {
    write("\r" + std::string(shownWidth_, ' ') + "\r");
  } else {
    write(std::string(kClearLine));
  }
}

std::string Progress::line(std::uint64_t done, steady_clock::duration elapsed) const {
  std::string text = label_ + " " + humanBytes(done);
  if (total_) {
    const auto percent = static_cast<unsigned>(std::min<std::uint64_t>(done, total_) * 100 / total_);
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
  if (const int fd = out_->fd(); fd >= 0 && !catching_) {
    catchInterrupts(fd, dumbTerminal());
    catching_ = true;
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
