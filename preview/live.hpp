#pragma once
// What `serve --live` adds to the preview: a watch of the bundle's files, and the stream of
// server-sent events on which an open page learns that it should reload. Nothing here speaks
// HTTP; the server hands each stream's connection over to be put aside while there is nothing
// to tell, and gets it back when there is.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bundle/files.hpp"

struct MHD_Connection;

namespace folivane::preview {

// How often the files are looked at, and how often a waiting stream says it is still there (so
// that the stream of a page that went away is found and closed).
struct liveTiming {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds keepAlive{15000};
};

class Live {
 public:
  // `park` puts a connection aside (called on the server's thread, from `read`); `wake` hands
  // it back (called on any thread, for a connection put aside).
  using Hand = std::function<void(MHD_Connection*)>;

  Live(std::string root, Hand park, Hand wake, liveTiming timing = {});
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live();

  // Starts watching: the files as they are now are generation 0; each change that has settled
  // (the files unchanged for one more look, so that a burst of writes counts once) is the next.
  void start();
  // Ends every stream and the watch; waits a short while for the streams to close. Idempotent.
  void stop();

  std::uint64_t generation() const;

  // The script added at the end of every HTML page served: it opens the stream at `path` and
  // reloads the page when told. The page's generation rides in the stream's address, so a
  // change between the page's answer and the stream's start still reloads it.
  std::string script(std::string_view path) const;

  // The stream of a page served at generation `shown`, answered with `read` until the server
  // ends it with `close` (the callbacks of a streamed answer: `cls` is the stream).
  struct stream;
  stream* open(MHD_Connection* c, std::uint64_t shown);
  static ssize_t read(void* cls, std::uint64_t pos, char* buf, std::size_t max);
  static void close(void* cls);

 private:
  ssize_t next(stream& s, char* buf, std::size_t max);
  void watch();
  void announce(bool changed);

  std::string root_;
  Hand park_;
  Hand wake_;
  liveTiming timing_;
  mutable std::mutex mutex_;
  std::condition_variable quiet_;  // the watch's sleep, cut short by `stop`
  std::uint64_t generation_ = 0;
  std::uint64_t beats_ = 0;
  bool stopping_ = false;
  std::size_t streams_ = 0;
  std::vector<MHD_Connection*> parked_;
  std::thread watcher_;
};

}  // namespace folivane::preview
