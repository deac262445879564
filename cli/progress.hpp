#pragma once
// The transient progress line of publish, update and download on an interactive terminal: one
// line on standard error (bytes done of total, percent, rate; once everything is sent, that it
// waits for the service), redrawn at most ten times a second and erased before the result is
// printed or the failure reported, and also when Ctrl-C, SIGTERM or SIGHUP ends the program
// meanwhile (a clean-up action of base/signals.hpp). It is never drawn when standard error is not a
// terminal or --json is given, so pipes, scripts and agents see exactly the normal outputs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/signals.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"

namespace folivane::cli {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  inline static constexpr std::chrono::milliseconds kInterval{100};

  // A line on standard error, drawn only when `progressWanted(opts)` holds.
  Progress(std::string label, std::uint64_t total, const options& opts);
  // A line on `out`, drawn only when `enabled`; `clock` replaces the steady clock (tests).
  // A total of 0 means unknown: the line then shows the bytes and the rate only.
  Progress(std::string label, std::uint64_t total, Output& out, bool enabled, Clock clock = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Erases the line if it is still shown.
  ~Progress();

  // Records the bytes done so far and redraws the line, at once the first time and then no
  // more than once per kInterval. Bytes beyond a known total count as the total.
  void update(std::uint64_t done);
  // The same with the total as it is known now (an upload's is known once its files are).
  void update(std::uint64_t done, std::uint64_t total);
  // Erases the line (if one was drawn); later updates draw nothing. Write errors are ignored.
  void finish();

  bool enabled() const { return enabled_; }

  // The text of the line for `done` bytes after `elapsed`, without any control characters,
  // e.g. "Uploading 1.5 MiB of 3.0 MiB  50%  1.2 MiB/s", and once the whole known total is
  // done "Uploading 3.0 MiB of 3.0 MiB  100%  waiting for the service".
  std::string line(std::uint64_t done, std::chrono::steady_clock::duration elapsed) const;

 private:
  void draw(std::chrono::steady_clock::time_point now);
  void write(const std::string& text);

  std::string label_;
  std::uint64_t total_;
  Output own_{2};
  Output* out_;
  bool enabled_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t done_ = 0;
  bool drawn_ = false;  // a line is on the screen now
  bool finished_ = false;
  bool sentShown_ = false;      // the line drawn last says everything was sent
  CleanupAction catching_;      // an ending signal erases the line before it takes effect
  std::size_t shownWidth_ = 0;  // columns of the line on the screen (for a dumb terminal)
};

// Whether the progress line belongs on this run: standard error is a terminal and --json was
// not given.
bool progressWanted(const options& opts);

// A byte count for people: "512 B", "1.5 KiB", "12.0 MiB", "2.1 GiB".
std::string humanBytes(std::uint64_t bytes);

}  // namespace folivane::cli
