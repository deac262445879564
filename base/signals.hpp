#pragma once
// The one owner of the process's signals. Nothing else in the program calls `sigaction`.
//
// SIGPIPE and SIGXFSZ are ignored from the start (`ignoreWriteSignals`): a closed pipe or a
// file-size limit then surfaces as a failed write that is reported, never as a silent death.
//
// SIGINT, SIGTERM and SIGHUP end the program as they would without it, but first run the
// clean-up actions registered at that moment, in a fixed order: erase the progress line, remove
// the temporary files, end the child process groups. Then the signal's default action is
// re-raised, so the parent sees the run ended by that very signal. A signal that was ignored when
// the program started (nohup, a background job) stays ignored: no handler is ever put in its
// place. The handler is installed at the first registration and stays.
//
// A thread that would rather wait for SIGINT and SIGTERM than be ended by them (the preview
// server) holds a `SignalWait` and calls `wait()`.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace folivane {

// The steps of the clean-up, in the order the handler runs them.
enum class cleanupStep {
  eraseLine,    // the transient line on the terminal
  removeFiles,  // temporary files that must not outlive the run
  endChildren,  // child process groups
};

// A clean-up action: runs inside the signal handler, so it may make only async-signal-safe
// calls (write, unlink, kill, ...) and must not allocate or lock. `arg` is what was registered.
using cleanupAction = void (*)(std::intptr_t arg);

// A registered clean-up action; destroying (or `reset`) unregisters it. Registering and
// unregistering are safe from any thread and against the handler itself: an action runs at most
// once, and after `reset` returns it no longer runs. At most 32 actions are registered at once;
// beyond that a registration is not made (`active()` tells).
class CleanupAction {
 public:
  CleanupAction() = default;
  CleanupAction(cleanupStep step, cleanupAction action, std::intptr_t arg);
  CleanupAction(CleanupAction&& other) noexcept;
  CleanupAction& operator=(CleanupAction&& other) noexcept;
  CleanupAction(const CleanupAction&) = delete;
  CleanupAction& operator=(const CleanupAction&) = delete;
  ~CleanupAction() { reset(); }

  bool active() const { return slot_ >= 0; }
  void reset();

 private:
  int slot_ = -1;
};

// Writes all of `text` to `fd` from a clean-up action: async-signal-safe (no allocation, no
// error report; it stops at the first failed write).
void writeFromHandler(int fd, std::string_view text);

// Ends the process group `group` (SIGKILL to every process in it) when a signal ends the run.
CleanupAction endGroupOnSignal(pid_t group);

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread while it lives, so that a resource
// and its clean-up action can be made without a moment in which the one exists without the other.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t before_{};  // the thread's mask before
};

// SIGINT and SIGTERM taken by a thread that waits for them. While it lives the two are blocked
// in the creating thread and in every thread it starts afterwards, so make it before starting
// them. Unlike the clean-up handler, it takes the signals even when the program started with
// them ignored: a server in the foreground must stop when asked. On destruction the mask is put
// back and the signals are handled as before.
class SignalWait {
 public:
  SignalWait();
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // Returns the signal once one of the two arrives.
  int wait();

 private:
  sigset_t before_{};
};

// Ignores SIGPIPE and SIGXFSZ for the whole process; called first thing in `main`. Also records
// which of SIGINT, SIGTERM and SIGHUP were ignored when the program started.
void ignoreWriteSignals();

}  // namespace folivane
