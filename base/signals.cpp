#include "base/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace folivane {

namespace {

// The signals that end the run after the clean-up.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP};
// The signals a `SignalWait` takes.
constexpr int kWaited[] = {SIGINT, SIGTERM};

constexpr int kSlots = 32;

// A slot's life: free -> claimed (being filled) -> armed -> free again (unregistered), or
// armed -> running (taken by the handler; the process ends after it).
enum : int { kFree, kClaimed, kArmed, kRunning };

struct slot {
  std::atomic<int> state{kFree};
  std::atomic<int> step{0};
  std::atomic<cleanupAction> action{nullptr};
  std::atomic<std::intptr_t> arg{0};
};

slot gSlots[kSlots];

// Which of the ending signals the program started with ignored, taken once before the program
// changes any disposition.
struct startState {
  bool ignored[std::size(kEnding)] = {};
};

const startState& atStart() {
  static const startState state = [] {
    startState s;
    for (std::size_t i = 0; i < std::size(kEnding); ++i) {
      struct sigaction current {};
      if (::sigaction(kEnding[i], nullptr, &current) == 0) {
        s.ignored[i] = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
      }
    }
    return s;
  }();
  return state;
}

std::mutex gInstallLock;
bool gInstalled = false;  // the clean-up handler is in place (under gInstallLock)
int gWaiting = 0;         // live SignalWait objects (under gInstallLock)

void runCleanup() {
  for (int step = 0; step <= static_cast<int>(cleanupStep::endChildren); ++step) {
    for (slot& s : gSlots) {
      if (s.state.load(std::memory_order_acquire) != kArmed) continue;
      if (s.step.load(std::memory_order_relaxed) != step) continue;
      int armed = kArmed;
      if (!s.state.compare_exchange_strong(armed, kRunning, std::memory_order_acq_rel)) continue;
      if (const cleanupAction action = s.action.load(std::memory_order_relaxed)) {
        action(s.arg.load(std::memory_order_relaxed));
      }
    }
  }
}

// The clean-up, then the signal's default action. Only async-signal-safe calls.
extern "C" void onEndingSignal(int sig) {
  runCleanup();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of each of these ends the process
}

// While a SignalWait lives, a signal that reaches a thread that does not block it is dropped.
extern "C" void onWaitedSignal(int) {}

void setAction(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  // While the clean-up runs, the other ending signals wait: it runs once.
  for (const int each : kEnding) ::sigaddset(&action.sa_mask, each);
  ::sigaction(sig, &action, nullptr);
}

// What an ending signal does when no SignalWait holds it (under gInstallLock).
void settle(int sig) {
  for (std::size_t i = 0; i < std::size(kEnding); ++i) {
    if (kEnding[i] != sig) continue;
    if (atStart().ignored[i]) {
      setAction(sig, SIG_IGN);
    } else {
      setAction(sig, gInstalled ? onEndingSignal : SIG_DFL);
    }
  }
}

bool waited(int sig) {
  for (const int each : kWaited) {
    if (each == sig) return true;
  }
  return false;
}

void installOnce() {
  const std::lock_guard<std::mutex> lock(gInstallLock);
  if (gInstalled) return;
  gInstalled = true;
  for (const int sig : kEnding) {
    if (gWaiting > 0 && waited(sig)) continue;  // put in place when the wait ends
    settle(sig);
  }
}

void killGroup(std::intptr_t group) { ::kill(-static_cast<pid_t>(group), SIGKILL); }

}  // namespace

CleanupAction::CleanupAction(cleanupStep step, cleanupAction action, std::intptr_t arg) {
  installOnce();
  for (int i = 0; i < kSlots; ++i) {
    slot& s = gSlots[i];
    int free = kFree;
    if (!s.state.compare_exchange_strong(free, kClaimed, std::memory_order_acquire)) continue;
    s.step.store(static_cast<int>(step), std::memory_order_relaxed);
    s.action.store(action, std::memory_order_relaxed);
    s.arg.store(arg, std::memory_order_relaxed);
    s.state.store(kArmed, std::memory_order_release);
    slot_ = i;
    return;
  }
}

CleanupAction::CleanupAction(CleanupAction&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

CleanupAction& CleanupAction::operator=(CleanupAction&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void CleanupAction::reset() {
  if (slot_ < 0) return;
  slot& s = gSlots[std::exchange(slot_, -1)];
  int armed = kArmed;
  if (s.state.compare_exchange_strong(armed, kFree, std::memory_order_acq_rel)) return;
  // The handler took the action on another thread and is ending the process: whatever this
  // thread would do next could only race with the clean-up.
  for (;;) ::pause();
}

void writeFromHandler(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

CleanupAction endGroupOnSignal(pid_t group) {
  return CleanupAction(cleanupStep::endChildren, killGroup, static_cast<std::intptr_t>(group));
}

SignalHold::SignalHold() {
  sigset_t held;
  ::sigemptyset(&held);
  for (const int sig : kEnding) ::sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &before_);
}

SignalHold::~SignalHold() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

SignalWait::SignalWait() {
  (void)atStart();
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : kWaited) ::sigaddset(&set, sig);
  const std::lock_guard<std::mutex> lock(gInstallLock);
  ++gWaiting;
  // A handler rather than the default or "ignore": a blocked signal whose action is to be
  // ignored is dropped at once and would never reach `sigwait`.
  for (const int sig : kWaited) setAction(sig, onWaitedSignal);
  ::pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalWait::~SignalWait() {
  // A signal still pending meets the empty handler, then each signal gets its action back.
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  const std::lock_guard<std::mutex> lock(gInstallLock);
  if (--gWaiting == 0) {
    for (const int sig : kWaited) settle(sig);
  }
}

int SignalWait::wait() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : kWaited) ::sigaddset(&set, sig);
  int received = 0;
  while (::sigwait(&set, &received) != 0) {
  }
  return received;
}

void ignoreWriteSignals() {
  (void)atStart();
  for (const int sig : {SIGPIPE, SIGXFSZ}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(sig, &ignore, nullptr);
  }
}

}  // namespace folivane
