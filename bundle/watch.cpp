/*
 * Tells when the files of a path have changed by comparing snapshots of them; inotify serves only
 * as an alarm clock, and what its events say is thrown away. `start` takes the first snapshot into
 * `last_`, and `wait` then loops through `news`, `watchFolders` and `look` until a new snapshot
 * differs and has settled. An invalid `inotify_` means timed looks, and every method checks it
 * afresh because `watchFolders` may drop it midway.
 */
#include "bundle/watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "bundle/files.hpp"

namespace folivane::bundle {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr auto kPollEvery = std::chrono::milliseconds(250);
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF;

bool skipped(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "node_modules" || name == "__MACOSX";
}

}  // namespace

Result<ChangeWatch> ChangeWatch::start(const std::string& path, bool notify) {
  // Collected only for its error: `look` turns a failure into an empty list, so an unreadable path
  // has to be caught here.
  auto files = collectFiles(path);
  if (!files) return files.error();
  ChangeWatch w;
  w.path_ = path;
  struct stat st {};
  w.folder_ = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (notify) w.inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The watches come before the first look, so a change made between the two leaves an event
  // queued instead of going unnoticed.
  w.watchFolders();
  w.last_ = w.look();
  return w;
}

void ChangeWatch::watchFolders() {
  if (!inotify_.valid()) return;
  const auto add = [this](const std::string& folder) {
    // A folder already watched keeps its watch; one that cannot be watched (the limit of
    // watches) leaves the watch to the timed looks.
    if (::inotify_add_watch(inotify_.get(), folder.c_str(), kEvents) < 0 && errno == ENOSPC) {
      // Closing the descriptor drops the watches already placed too, so no folder is left half
      // covered.
      inotify_.reset();
    }
  };
  if (!folder_) {
    const auto slash = path_.rfind('/');
    // The parent is watched because a save may rename a new file over the old one: "docs/a.html"
    // gives "docs", "/a.html" gives "/", "a.html" gives ".".
    add(slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash));
    return;
  }
  add(path_);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(path_, std::filesystem::directory_options::none,
                                                   ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!inotify_.valid()) return;
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
    if (skipped(name)) {
      it.disable_recursion_pending();
      continue;
    }
    add(it->path().string());
  }
}

std::vector<ChangeWatch::seen> ChangeWatch::look() const {
  std::vector<seen> out;
  auto files = collectFiles(path_);
  if (!files) return out;  // a path that went away: no files, which differs from any
  for (const localFile& f : *files) {
    // Inode and nanoseconds reveal a rewrite of equal size within the same second.
    out.push_back(seen{
        f.Rel, static_cast<long long>(f.Info.size), static_cast<long long>(f.Info.inode),
        static_cast<long long>(f.Info.mtime.tv_sec), static_cast<long long>(f.Info.mtime.tv_nsec)});
  }
  return out;
}

Result<bool> ChangeWatch::news(std::chrono::milliseconds span,
                               const std::function<Status()>& interrupted) {
  const auto until = Clock::now() + span;
  bool heard = false;
  while (true) {
    if (interrupted) {
      if (auto stop = interrupted(); !stop) return stop.error();
    }
    const auto now = Clock::now();
    if (now >= until) return inotify_.valid() ? heard : true;
    const auto wait = std::min<Clock::duration>(until - now, kSlice);
    if (!inotify_.valid()) {
      ::usleep(static_cast<useconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
      continue;
    }
    pollfd p{inotify_.get(), POLLIN, 0};
    const int ready = ::poll(
        &p, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    // A timeout and an interrupted poll both go back to the top, where `interrupted` and the
    // deadline are checked.
    if (ready <= 0) continue;
    // The non-blocking reads drain the queue, so one burst does not wake the next call again.
    alignas(inotify_event) char buf[8192];
    while (::read(inotify_.get(), buf, sizeof buf) > 0) heard = true;
    // Told once: the caller looks at the files, and then listens again.
    if (heard) return true;
  }
}

Status ChangeWatch::wait(std::chrono::milliseconds settle,
                         const std::function<Status()>& interrupted) {
  // Until the files differ from the last look.
  std::vector<seen> now;
  while (true) {
    auto heard = news(inotify_.valid() ? std::chrono::milliseconds(1000) : kPollEvery, interrupted);
    if (!heard) return heard.error();
    if (!*heard) continue;
    watchFolders();  // a folder made since is watched too
    now = look();
    // An event that touched no collected file, such as a hidden one, leaves the snapshots equal
    // and the wait goes on.
    if (now != last_) break;
  }
  // Then until they stay as they are for `settle`.
  while (true) {
    auto heard = news(settle, interrupted);
    if (!heard) return heard.error();
    // Silence for all of `settle` proves `now` current; without inotify, two equal looks `settle`
    // apart must do.
    if (inotify_.valid() && !*heard) break;
    watchFolders();
    std::vector<seen> later = look();
    if (later == now && !inotify_.valid()) break;
    now = std::move(later);
  }
  // Replaced only on success: after an interruption the next wait still compares with the old
  // snapshot.
  last_ = std::move(now);
  return {};
}

}  // namespace folivane::bundle
