#include "browser/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/file.hpp"
#include "base/platform.hpp"

extern char** environ;

namespace folivane::browser {

namespace {

constexpr const char* kCandidates[] = {"chromium", "chromium-browser", "google-chrome"};
#if defined(__APPLE__)
// On macOS the browsers are applications: in the system's folder, then the user's.
constexpr const char* kApplications[] = {"Chromium.app/Contents/MacOS/Chromium",
                                         "Google Chrome.app/Contents/MacOS/Google Chrome"};
#endif

bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name looked up on the PATH; a name holding "/" is taken as a path.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (std::string candidate = dir + "/" + name; runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// The clean-up of a signal that ends the run: the browser's group first, then its profile.
void endBrowser(std::intptr_t arg) {
  const auto* state = reinterpret_cast<const Process::signalState*>(arg);
  ::kill(-state->group, SIGKILL);
  removeTreeFromHandler(state->profile.c_str());
}

Error systemFailure(const char* what) {
  return Error::plain(std::string("cannot start the browser: ") + what + ": " +
                      std::strerror(errno));
}

// The pipe of the browser's standard error: ours to read without blocking, theirs to write.
Status complaintPipe(Fd& ours, Fd& theirs) {
  int ends[2];
  if (::pipe(ends) != 0) return systemFailure("pipe");
  ours = Fd(ends[0]);
  theirs = Fd(ends[1]);
  if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    return systemFailure("fcntl");
  }
  return {};
}

}  // namespace

Result<std::string> findBrowser() {
  if (const char* chosen = std::getenv("FOLIVANE_BROWSER"); chosen != nullptr && *chosen != '\0') {
    std::string found = onPath(chosen);
    if (found.empty()) {
      return problem("browser_missing",
                     std::string("FOLIVANE_BROWSER names no program that can be run: ") + chosen,
                     1);
    }
    return found;
  }
  for (const char* name : kCandidates) {
    if (std::string found = onPath(name); !found.empty()) return found;
  }
#if defined(__APPLE__)
  const char* home = std::getenv("HOME");
  for (const std::string folder :
       {std::string("/Applications"), home ? std::string(home) + "/Applications" : std::string()}) {
    if (folder.empty()) continue;
    for (const char* app : kApplications) {
      if (std::string path = folder + "/" + app; runnable(path)) return path;
    }
  }
#endif
  return problem("browser_missing",
                 "No browser found: install Chromium (Debian package chromium) or set "
                 "FOLIVANE_BROWSER to a Chromium or Chrome program",
                 1);
}

std::vector<std::string> browserArguments(const launchOptions& options) {
  std::vector<std::string> args = {
      options.program,
      "--headless",
      "--disable-gpu",
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--metrics-recording-only",
      "--mute-audio",
      "--hide-scrollbars",
  };
  // As root the browser's own sandbox cannot start; the page still runs under the service's
  // sandbox (the Content-Security-Policy), which is what is being tested.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  if (options.offline)
    args.emplace_back("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1");
  args.emplace_back("about:blank");
  return args;
}

Result<Process> Process::launch(const launchOptions& options) {
  // Commands go over a socket, so that a browser that died makes send() fail instead of
  // raising SIGPIPE; answers come over a pipe.
  int commandPair[2];
  if (socketPairCloseOnExec(commandPair) != 0) {
    return systemFailure("socketpair");
  }
  Fd ours(commandPair[0]);
  Fd theirsIn(commandPair[1]);
  int eventPipe[2];
  if (pipeCloseOnExec(eventPipe) != 0) return systemFailure("pipe");
  Fd events(eventPipe[0]);
  Fd theirsOut(eventPipe[1]);
  Fd complaints;
  Fd errLog;
  if (auto made = complaintPipe(complaints, errLog); !made) return made.error();
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return systemFailure("open");

  // Everything the child needs is made before the fork: after it, only system calls.
  const std::vector<std::string> args = browserArguments(options);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The browser's own temporary files (its singleton socket among them) go into the profile
  // folder, so that they go with it.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + options.profile);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Held back from before the child exists until its clean-up action is registered.
  const SignalHold held;
  const pid_t pid = ::fork();
  if (pid < 0) return systemFailure("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Moved above the low numbers first, so that no descriptor is overwritten before it is used.
    const int in = ::fcntl(theirsIn.get(), F_DUPFD, 10);
    const int out = ::fcntl(theirsOut.get(), F_DUPFD, 10);
    const int err = ::fcntl(errLog.get(), F_DUPFD, 10);
    const int null = ::fcntl(devNull.get(), F_DUPFD, 10);
    if (in < 0 || out < 0 || err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) {
      ::_exit(127);
    }
    closeDescriptorsFrom(5);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
  Process p;
  p.signalState_ = std::make_unique<signalState>(signalState{pid, options.profile});
  p.cleanup_ = CleanupAction(cleanupStep::endChildren, endBrowser,
                             reinterpret_cast<std::intptr_t>(p.signalState_.get()));
  p.pid_ = pid;
  p.complaints_ = std::move(complaints);
  p.commands_ = std::move(ours);
  p.events_ = std::move(events);
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      signalState_(std::move(other.signalState_)),
      cleanup_(std::move(other.cleanup_)),
      how_(std::move(other.how_)),
      complaints_(std::move(other.complaints_)),
      tail_(std::move(other.tail_)),
      commands_(std::move(other.commands_)),
      events_(std::move(other.events_)) {}

void Process::reaped(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    how_ = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    how_ = "was killed by signal " + std::to_string(WTERMSIG(status));
  }
}

bool Process::ended() {
  if (pid_ < 0 || reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped(status);
  return reaped_;
}

void Process::end() {
  if (pid_ < 0) return;
  // The group outlives the browser's main process for a moment (its helpers): it is killed
  // whether the main process is still there or not.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
  }
  commands_.reset();
  events_.reset();
  pid_ = -1;
  cleanup_.reset();
}

// Standard error: only its last few KiB are kept, however much the browser writes.
void Process::drainComplaints() {
  if (!complaints_.valid()) return;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(complaints_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) complaints_.reset();  // every writer has gone
      return;
    }
    tail_.append(chunk, static_cast<std::size_t>(n));
    if (tail_.size() > kComplaintTail) tail_.erase(0, tail_.size() - kComplaintTail);
  }
}

std::string Process::lastComplaint() {
  drainComplaints();
  // The last line that is not the D-Bus noise every headless start prints.
  std::string_view text = tail_;
  while (!text.empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto start = text.rfind('\n');
    std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
    if (last.find("bus.cc") == std::string_view::npos &&
        last.find("dbus") == std::string_view::npos && !last.empty()) {
      return std::string(last.substr(0, 300));
    }
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  return {};
}

}  // namespace folivane::browser
