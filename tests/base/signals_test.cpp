/*
 * Checks what a process does when a signal ends it, by letting a forked child raise the signal.
 * Each cleanup action writes one letter to a pipe, so the string that inChild returns shows which
 * actions ran and in what order, and the wait status shows that the child still died of the signal
 * itself.
 */
#include "base/signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace folivane {
namespace {

// An action receives only an integer, so the descriptor has to travel through a global. It is set
// in the child alone.
int gPipe = -1;

void say(std::intptr_t letter) {
  const char c = static_cast<char>(letter);
  (void)::write(gPipe, &c, 1);
}

// Everything a child wrote to the pipe until it ended, and how it ended.
struct ending {
  std::string said;
  int status = 0;
};

template <class F>
ending inChild(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    gPipe = fds[1];
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  ending e;
  char buf[64];
  // The loop ends when every holder of the write end has closed it or exited, which is why the
  // parent closes its own copy first. Waiting before reading could hang on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    e.said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &e.status, 0);
  return e;
}

TEST(CleanupAction, runsInStepOrderThenEndsBySignal) {
  // Registration order is child, file, line, yet the letters come out as "lfc": the step decides.
  // The reset action leaves no "x".
  const ending e = inChild([] {
    CleanupAction child(cleanupStep::endChildren, say, 'c');
    CleanupAction file(cleanupStep::removeFiles, say, 'f');
    CleanupAction gone(cleanupStep::removeFiles, say, 'x');
    CleanupAction line(cleanupStep::eraseLine, say, 'l');
    gone.reset();
    ::raise(SIGTERM);
  });
  EXPECT_EQ(e.said, "lfc");
  ASSERT_TRUE(WIFSIGNALED(e.status));
  EXPECT_EQ(WTERMSIG(e.status), SIGTERM);
}

TEST(CleanupAction, anUnregisteredActionDoesNotRun) {
  const ending e = inChild([] {
    { CleanupAction once(cleanupStep::eraseLine, say, 'a'); }
    CleanupAction moved;
    // Destroying the moved-from temporary must not unregister the action, which now belongs to
    // moved.
    moved = CleanupAction(cleanupStep::eraseLine, say, 'b');
    ::raise(SIGINT);
  });
  EXPECT_EQ(e.said, "b");
  ASSERT_TRUE(WIFSIGNALED(e.status));
  EXPECT_EQ(WTERMSIG(e.status), SIGINT);
}

TEST(endGroupOnSignal, endsTheChildsProcessGroup) {
  const ending e = inChild([] {
    // Both sides call setpgid, so the group exists before the signal whichever process runs first.
    const pid_t group = ::fork();
    if (group == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();  // holds the pipe open until it is killed
    }
    ::setpgid(group, group);
    ::close(gPipe);
    CleanupAction end = endGroupOnSignal(group);
    ::raise(SIGHUP);
  });
  // The read above returns only once the grandchild, the pipe's last holder, is gone.
  EXPECT_EQ(e.said, "");
  ASSERT_TRUE(WIFSIGNALED(e.status));
  EXPECT_EQ(WTERMSIG(e.status), SIGHUP);
}

TEST(SignalWait, takesTheSignalInsteadOfEndingTheRun) {
  const ending e = inChild([] {
    CleanupAction line(cleanupStep::eraseLine, say, 'l');
    {
      SignalWait waiting;
      ::kill(::getpid(), SIGTERM);
      // SIGTERM runs no action here, so "w" comes first; "l" follows only when SIGINT arrives
      // after waiting has gone.
      say(waiting.wait() == SIGTERM ? 'w' : '?');
    }
    ::raise(SIGINT);
  });
  EXPECT_EQ(e.said, "wl");
  ASSERT_TRUE(WIFSIGNALED(e.status));
  EXPECT_EQ(WTERMSIG(e.status), SIGINT);
}

}  // namespace
}  // namespace folivane
