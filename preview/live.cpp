#include "preview/live.hpp"

#include <microhttpd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "preview/site.hpp"

namespace folivane::preview {

namespace {

// What a stream says: first a comment (so that the page's stream opens at once), then a reload
// for each new generation, and a comment after each quiet spell.
constexpr std::string_view kOpened = ": live\n\n";
constexpr std::string_view kReload = "data: reload\n\n";
constexpr std::string_view kStillHere = ": still here\n\n";
// How long `stop` waits for the streams to close, and how often it looks.
constexpr std::chrono::milliseconds kClosing{1000};
constexpr std::chrono::milliseconds kClosingLook{20};
// The pause between two looks at the folder, at least, as a multiple of the last look's time.
constexpr int kLookShare = 20;

std::optional<std::vector<bundle::localFile>> listing(const std::string& root) {
  auto files = bundle::collectFiles(root);
  if (!files) return std::nullopt;  // the folder is away for a moment: look again later
  return std::move(*files);
}

bool same(const std::optional<std::vector<bundle::localFile>>& a,
          const std::optional<std::vector<bundle::localFile>>& b) {
  return a && b && sameFiles(*a, *b);
}

}  // namespace

struct Live::stream {
  Live* live;
  MHD_Connection* connection;
  std::uint64_t told;   // the generation the page shows, or was last told of
  std::uint64_t beats;  // the quiet spells it was told of
  std::string pending;  // what is still to be sent of the last message
};

Live::Live(std::string root, Hand park, Hand wake, liveTiming timing)
    : root_(std::move(root)), park_(std::move(park)), wake_(std::move(wake)), timing_(timing) {}

Live::~Live() { stop(); }

void Live::start() {
  watcher_ = std::thread([this] { watch(); });
}

void Live::stop() {
  std::vector<MHD_Connection*> parked;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    parked.swap(parked_);
  }
  quiet_.notify_all();
  for (MHD_Connection* c : parked) wake_(c);
  if (watcher_.joinable()) watcher_.join();
  // Each woken stream ends at its next read; the server closes it soon after.
  const auto until = std::chrono::steady_clock::now() + kClosing;
  std::unique_lock lock(mutex_);
  while (streams_ > 0 && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    std::this_thread::sleep_for(kClosingLook);
    lock.lock();
  }
}

std::uint64_t Live::generation() const {
  const std::lock_guard lock(mutex_);
  return generation_;
}

std::string Live::script(std::string_view path) const {
  return "\n<script>new EventSource(\"" + std::string(path) + "/" + std::to_string(generation()) +
         "\").onmessage = function () { location.reload(); };</script>\n";
}

Live::stream* Live::open(MHD_Connection* c, std::uint64_t shown) {
  const std::lock_guard lock(mutex_);
  ++streams_;
  return new stream{this, c, std::min(shown, generation_), beats_, std::string(kOpened)};
}

ssize_t Live::read(void* cls, std::uint64_t /*pos*/, char* buf, std::size_t max) {
  auto* s = static_cast<stream*>(cls);
  return s->live->next(*s, buf, max);
}

void Live::close(void* cls) {
  auto* s = static_cast<stream*>(cls);
  Live* live = s->live;
  delete s;
  const std::lock_guard lock(live->mutex_);
  --live->streams_;
}

ssize_t Live::next(stream& s, char* buf, std::size_t max) {
  const std::lock_guard lock(mutex_);
  if (s.pending.empty()) {
    if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    if (generation_ > s.told) {
      s.told = generation_;
      s.pending = kReload;
    } else if (beats_ > s.beats) {
      s.beats = beats_;
      s.pending = kStillHere;
    } else {
      // Nothing to tell: the connection waits aside until `announce` or `stop` wakes it.
      parked_.push_back(s.connection);
      park_(s.connection);
      return 0;
    }
  }
  const std::size_t n = std::min(max, s.pending.size());
  std::memcpy(buf, s.pending.data(), n);
  s.pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

void Live::announce(bool changed) {
  std::vector<MHD_Connection*> parked;
  {
    const std::lock_guard lock(mutex_);
    if (changed) {
      ++generation_;
    } else {
      ++beats_;
    }
    parked.swap(parked_);
  }
  // Outside the lock: the server takes its own locks to wake a connection.
  for (MHD_Connection* c : parked) wake_(c);
}

void Live::watch() {
  using clock = std::chrono::steady_clock;
  auto told = listing(root_);  // what generation 0 is
  auto seen = told;            // the last look
  auto beat = clock::now() + timing_.keepAlive;
  auto pause = timing_.poll;
  std::unique_lock lock(mutex_);
  while (!quiet_.wait_for(lock, pause, [this] { return stopping_; })) {
    lock.unlock();
    const auto started = clock::now();
    auto now = listing(root_);
    // A large folder is looked at less often: the looks take at most a twentieth of the time.
    pause = std::max(timing_.poll, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       (clock::now() - started) * kLookShare));
    // A change counts once it has settled: the files differ from those last told of and are
    // the same as at the previous look.
    const bool changed = now && !same(now, told) && same(now, seen);
    if (changed) told = now;
    seen = std::move(now);
    const bool quiet = clock::now() >= beat;
    if (changed || quiet) {
      beat = clock::now() + timing_.keepAlive;
      announce(changed);
    }
    lock.lock();
  }
}

}  // namespace folivane::preview
