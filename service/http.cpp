#include "service/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/library.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace folivane::service {

namespace {

// Option numbers are part of libcurl's ABI: the newer ones are spelled out here, so that headers
// older than the library the program meets (the portable build's are Debian 11's) can name them.
// Each is used only where the loaded library accepts it.
constexpr auto kProtocolsByName = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
constexpr auto kProtocolsByMask = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
// What a write callback returns to fail the transfer (named CURL_WRITEFUNC_ERROR from 7.87.0 on;
// any count other than the one given fails it in every release).
constexpr std::size_t kWriteFailed = 0xFFFFFFFF;

// The libcurl entry points we use, resolved from the shared library at the first request.
struct curlApi {
  CURLcode (*global_init)(long);
  curl_version_info_data* (*version_info)(CURLversion);
  const char* (*easy_strerror)(CURLcode);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// Binds every entry point of an opened library: the exchanges need each of them (curl_multi_poll,
// the newest, came with 7.66.0).
Status bindAll(LoadedLibrary& lib, curlApi& api) {
  Status bound;
  const auto bind = [&](const char* name, auto& fn) {
    if (bound) bound = lib.bind(name, fn);
  };
  bind("curl_global_init", api.global_init);
  bind("curl_version_info", api.version_info);
  bind("curl_easy_strerror", api.easy_strerror);
  bind("curl_easy_init", api.easy_init);
  bind("curl_easy_setopt", api.easy_setopt);
  bind("curl_easy_getinfo", api.easy_getinfo);
  bind("curl_easy_cleanup", api.easy_cleanup);
  bind("curl_slist_append", api.slist_append);
  bind("curl_slist_free_all", api.slist_free_all);
  bind("curl_multi_init", api.multi_init);
  bind("curl_multi_add_handle", api.multi_add_handle);
  bind("curl_multi_remove_handle", api.multi_remove_handle);
  bind("curl_multi_perform", api.multi_perform);
  bind("curl_multi_poll", api.multi_poll);
  bind("curl_multi_info_read", api.multi_info_read);
  bind("curl_multi_cleanup", api.multi_cleanup);
  bind("curl_multi_strerror", api.multi_strerror);
  bind("curl_share_init", api.share_init);
  bind("curl_share_setopt", api.share_setopt);
  bind("curl_share_cleanup", api.share_cleanup);
  if (!bound) return http::libraryError(bound.error().text());
  return {};
}

// The library, loaded once per process; its failure is kept and told to every request.
struct loaded {
  curlApi api{};
  std::optional<Error> failure;
};

const loaded& library() {
  static loaded lib;
  static std::once_flag once;
  std::call_once(once, [] {
    LoadedLibrary curl(libraries::kCurl);
    if (auto opened = curl.open(); !opened) {
      lib.failure = http::libraryError(opened.error().text());
      return;
    }
    if (auto bound = bindAll(curl, lib.api); !bound) {
      lib.failure = bound.error();
      return;
    }
    if (const CURLcode code = lib.api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      lib.failure = http::libraryError(libraryFailure(
          libraries::kCurl, std::string("it failed to start: ") + lib.api.easy_strerror(code)));
    }
    // The library stays loaded for the life of the process.
  });
  return lib;
}

Error refused(std::string_view what, std::string_view reason) {
  return problem("request",
                 "Cannot construct request: libcurl refused " + std::string(what) + " (" +
                     std::string(reason) + ")",
                 1);
}

void freeEasy(const curlApi& api, CURL* handle) { api.easy_cleanup(handle); }
void freeMulti(const curlApi& api, CURLM* handle) { (void)api.multi_cleanup(handle); }
void freeList(const curlApi& api, curl_slist* list) { api.slist_free_all(list); }

// The owner of one libcurl handle: move-only, freed exactly once, on every way out.
template <class H, void (*Free)(const curlApi&, H*)>
class Owned {
 public:
  Owned(const curlApi& api, H* handle) : api_(&api), handle_(handle) {}
  Owned(Owned&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (handle_) Free(*api_, handle_);
  }
  H* get() const { return handle_; }
  const curlApi& api() const { return *api_; }
  // Takes over a handle that grew out of the owned one (a longer header list).
  void grown(H* handle) { handle_ = handle; }

 private:
  const curlApi* api_;
  H* handle_;
};

using EasyHandle = Owned<CURL, freeEasy>;
using MultiHandle = Owned<CURLM, freeMulti>;
using HeaderList = Owned<curl_slist, freeList>;

// Sets one option; a refusal names the option.
template <class T>
Status setOption(EasyHandle& easy, CURLoption option, const char* name, T value) {
  const CURLcode code = easy.api().easy_setopt(easy.get(), option, value);
  if (code != CURLE_OK) {
    return refused(std::string("the option ") + name, easy.api().easy_strerror(code));
  }
  return {};
}

Status appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* longer = list.api().slist_append(list.get(), line.c_str());
  if (!longer) return refused("a header", "out of memory");
  list.grown(longer);
  return {};
}

// The transfer's place in its group: taken out again before either handle is freed, so it is
// declared after both.
class Membership {
 public:
  Membership(const MultiHandle& multi, const EasyHandle& easy) : multi_(multi), easy_(easy) {}
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() {
    if (added_) (void)multi_.api().multi_remove_handle(multi_.get(), easy_.get());
  }
  Status add() {
    const CURLMcode code = multi_.api().multi_add_handle(multi_.get(), easy_.get());
    if (code != CURLM_OK) return refused("the transfer", multi_.api().multi_strerror(code));
    added_ = true;
    return {};
  }

 private:
  const MultiHandle& multi_;
  const EasyHandle& easy_;
  bool added_ = false;
};

using clock = std::chrono::steady_clock;

struct transfer {
  const http::request* req;
  http::outcome* out;
  bool inHeaders = false;
  std::int64_t length = -1;  // the Content-Length of the answer being read, -1 for none
  // What tells how much moves: the counts libcurl reported, and the bytes our sockets still had
  // to send (taken by the socket, not yet by the peer).
  curl_off_t sentSeen = 0;
  curl_off_t receivedSeen = 0;
  long queued = 0;
  std::vector<curl_socket_t> sockets{};  // the connection's sockets, while open
  // The streamed body: bytes handed over and whether its end was reached.
  std::uint64_t sourceBytes = 0;
  bool sourceDone = false;

  // Bytes that have moved so far: received, and sent as far as the peer took them.
  std::uint64_t moved() const {
    const curl_off_t delivered = std::max<curl_off_t>(0, sentSeen - queued);
    return static_cast<std::uint64_t>(receivedSeen) + static_cast<std::uint64_t>(delivered);
  }
};

// The time limit of a streamed exchange: too few bytes in a stretch of the limit, or, once a
// streamed request body has gone out, an answer that is not complete within the limit.
class Pace {
 public:
  explicit Pace(long limitMs)
      : window_(std::chrono::milliseconds(limitMs)),
        step_(std::max<clock::duration>(window_ / 240, std::chrono::milliseconds(1))),
        least_(http::slowBytes(limitMs)) {
    samples_.push_back({clock::now(), 0});
  }

  // Whether the exchange is past its limit now, `moved` bytes having moved in all.
  bool over(std::uint64_t moved, bool bodyGoneOut) {
    const auto now = clock::now();
    if (bodyGoneOut) {
      if (!answerBy_) answerBy_ = now + window_;
      return now > *answerBy_;
    }
    if (now - samples_.back().first >= step_) samples_.push_back({now, moved});
    // The newest sample at least a whole stretch old is the one to measure from.
    while (samples_.size() > 1 && now - samples_[1].first >= window_) samples_.pop_front();
    const auto& [since, then] = samples_.front();
    return now - since >= window_ && moved - then < least_;
  }

 private:
  clock::duration window_;
  clock::duration step_;
  std::uint64_t least_;
  std::deque<std::pair<clock::time_point, std::uint64_t>> samples_;
  std::optional<clock::time_point> answerBy_;
};

// The length a Content-Length header value announces, -1 when it is not one number.
std::int64_t announcedLength(std::string_view value) {
  std::int64_t n = -1;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (err != std::errc() || end != value.data() + value.size() || n < 0) return -1;
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) {
    t->out->contentType.clear();
    t->length = -1;
    t->inHeaders = true;
    // Interim answers (1xx) are followed by the final one.
    const auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    t->out->status = status;
    return len;
  }
  const std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) {
    const bool final = t->inHeaders && t->out->status >= 200;
    t->inHeaders = false;
    if (final) {
      t->out->answered = true;
      if (t->req->onAnswer && !t->req->onAnswer(t->out->status, t->out->contentType, t->length)) {
        t->out->sinkStopped = true;
        return 0;
      }
    }
    return len;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos &&
      equalsIgnoreCase(trimmed.substr(0, colon), "content-type")) {
    t->out->contentType = std::string(trimSpace(trimmed.substr(colon + 1)));
  }
  if (colon != std::string_view::npos &&
      equalsIgnoreCase(trimmed.substr(0, colon), "content-length")) {
    t->length = announcedLength(trimSpace(trimmed.substr(colon + 1)));
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t len = size * n;
  if (!t->req->sink) return len;
  if (!t->req->sink(std::string_view(data, len))) {
    t->out->sinkStopped = true;
    return kWriteFailed;
  }
  return len;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  auto got = t->req->source->read(buf, size * n);
  if (!got) {
    t->out->sourceError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) t->sourceDone = true;
  t->sourceBytes += *got;
  return *got;
}

int onProgress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(user);
  t->sentSeen = std::max(t->sentSeen, ulnow);
  t->receivedSeen = std::max(t->receivedSeen, dlnow);
  if (t->req->cancel && t->req->cancel->cancelled()) return 1;
  if (t->req->progress) t->req->progress(static_cast<std::uint64_t>(ulnow));
  return 0;
}

// The sockets libcurl opens and closes for the connection, known so that their send queues can
// be watched.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<transfer*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto& open = static_cast<transfer*>(user)->sockets;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  return ::close(fd);
}

// The bytes the sockets have taken but the peer has not: a body that fits the kernel's buffers
// whole is still on its way to a slow peer.
void watchQueue(transfer& t) {
  long queued = 0;
  for (const curl_socket_t fd : t.sockets) {
    queued += unsentBytes(fd);
  }
  t.queued = queued;
}

// Whether the whole request went out: its head, then all of its body.
bool requestWentOut(const curlApi& api, const EasyHandle& easy, const http::request& req,
                    const transfer& t) {
  long head = 0;
  if (api.easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &head) != CURLE_OK || head <= 0) {
    return false;
  }
  // Through a proxy the size counts the CONNECT request too: over TLS, nothing went to the
  // service unless the handshake with it was done.
  if (startsWith(req.url, "https:")) {
    curl_off_t handshake = 0;
    if (api.easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &handshake) != CURLE_OK ||
        handshake <= 0) {
      return false;
    }
  }
  curl_off_t sent = 0;
  if (api.easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK || sent < 0)
    return false;
  if (req.source) return t.sourceDone && static_cast<std::uint64_t>(sent) >= t.sourceBytes;
  if (req.body) return static_cast<std::uint64_t>(sent) >= req.body->size();
  return true;
}

// Limits the transfer to http and https: by name where the library knows the option (7.85.0 on),
// else by the older bit mask, which the newer releases still take.
Status limitProtocols(EasyHandle& easy) {
  const CURLcode code = easy.api().easy_setopt(easy.get(), kProtocolsByName, "http,https");
  if (code == CURLE_OK) return {};
  if (code != CURLE_UNKNOWN_OPTION) {
    return refused("the option CURLOPT_PROTOCOLS_STR", easy.api().easy_strerror(code));
  }
  return setOption(easy, kProtocolsByMask, "CURLOPT_PROTOCOLS",
                   static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
}

// Every option of one exchange, each refusal told by name.
Status configure(EasyHandle& easy, const http::request& req, const HeaderList& headers, transfer& t,
                 CURLSH* share) {
#define FOLIVANE_SET(option, value) \
  if (auto s = setOption(easy, option, #option, value); !s) return s
  FOLIVANE_SET(CURLOPT_URL, req.url.c_str());
  FOLIVANE_SET(CURLOPT_PATH_AS_IS, 1L);
  if (auto s = limitProtocols(easy); !s) return s;
  FOLIVANE_SET(CURLOPT_NOSIGNAL, 1L);
  FOLIVANE_SET(CURLOPT_FOLLOWLOCATION, 0L);
  FOLIVANE_SET(CURLOPT_FRESH_CONNECT, 1L);
  FOLIVANE_SET(CURLOPT_FORBID_REUSE, 1L);
  // Through a proxy, the answer to CONNECT is the proxy's and never the service's.
  FOLIVANE_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A streamed body has no limit on the whole: the exchange watches how much moves.
  if (!req.streamed) FOLIVANE_SET(CURLOPT_TIMEOUT_MS, req.limitMs);
  FOLIVANE_SET(CURLOPT_HTTPHEADER, headers.get());
  FOLIVANE_SET(CURLOPT_HEADERFUNCTION, &onHeader);
  FOLIVANE_SET(CURLOPT_HEADERDATA, &t);
  FOLIVANE_SET(CURLOPT_WRITEFUNCTION, &onBody);
  FOLIVANE_SET(CURLOPT_WRITEDATA, &t);
  FOLIVANE_SET(CURLOPT_NOPROGRESS, 0L);
  FOLIVANE_SET(CURLOPT_XFERINFOFUNCTION, &onProgress);
  FOLIVANE_SET(CURLOPT_XFERINFODATA, &t);
  FOLIVANE_SET(CURLOPT_SOCKOPTFUNCTION, &onSocket);
  FOLIVANE_SET(CURLOPT_SOCKOPTDATA, &t);
  FOLIVANE_SET(CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  FOLIVANE_SET(CURLOPT_CLOSESOCKETDATA, &t);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    FOLIVANE_SET(CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) FOLIVANE_SET(CURLOPT_CAPATH, dir);
  if (share) FOLIVANE_SET(CURLOPT_SHARE, share);

  // A body is sent with POST and no body with GET; any other method is named as it is.
  const std::string_view framed = req.source || req.body || req.method == "POST" ? "POST" : "GET";
  if (req.source) {
    FOLIVANE_SET(CURLOPT_POST, 1L);
    FOLIVANE_SET(CURLOPT_READFUNCTION, &onRead);
    FOLIVANE_SET(CURLOPT_READDATA, &t);
    FOLIVANE_SET(CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  } else if (req.body) {
    FOLIVANE_SET(CURLOPT_POSTFIELDS, req.body->data());
    FOLIVANE_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (req.method == "POST") {
    FOLIVANE_SET(CURLOPT_POSTFIELDS, "");
    FOLIVANE_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    FOLIVANE_SET(CURLOPT_HTTPGET, 1L);
  }
  if (req.method != framed) FOLIVANE_SET(CURLOPT_CUSTOMREQUEST, req.method.c_str());
#undef FOLIVANE_SET
  return {};
}

}  // namespace

// What every exchange of one client and its copies shares: the DNS cache and TLS sessions, so
// that a later request resumes the TLS session instead of a full handshake. Connections
// themselves are never reused: libcurl silently sends a request again when a reused connection
// turns out to be closed, and no request may ever be retried.
class SharedCaches {
 public:
  SharedCaches() = default;
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;
  ~SharedCaches() {
    if (share_) api_->share_cleanup(share_);
  }

  // The share handle, made at the first exchange; nothing when libcurl would not make one, and
  // the exchanges then go on without sharing.
  CURLSH* share(const curlApi& api) {
    std::call_once(once_, [&] {
      api_ = &api;
      CURLSH* made = api.share_init();
      if (!made) return;
      const bool ok =
          api.share_setopt(made, CURLSHOPT_LOCKFUNC, &SharedCaches::lock) == CURLSHE_OK &&
          api.share_setopt(made, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock) == CURLSHE_OK &&
          api.share_setopt(made, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
          api.share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
          api.share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
      // A share handle without its locks must never be used by concurrent exchanges.
      if (!ok) {
        api.share_cleanup(made);
        return;
      }
      share_ = made;
    });
    return share_;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedCaches*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedCaches*>(user)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < 8 ? i : 7;
  }

  std::once_flag once_;
  const curlApi* api_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, 8> locks_;
};

std::shared_ptr<SharedCaches> newSharedCaches() { return std::make_shared<SharedCaches>(); }

namespace http {

Error libraryError(std::string_view reason) {
  return problem("request", "Cannot construct request: " + std::string(reason), 1);
}

std::uint64_t slowBytes(long limitMs) {
  const auto ms = static_cast<std::uint64_t>(std::clamp(limitMs, 1L, kTimeoutMs));
  const auto whole = static_cast<std::uint64_t>(kTimeoutMs);
  return std::max<std::uint64_t>(1, (kSlowBytes * ms + whole - 1) / whole);
}

Status probeLibrary(const char* soname) {
  LoadedLibrary lib(libraries::kCurl);
  if (auto opened = lib.open(soname); !opened) return libraryError(opened.error().text());
  curlApi api{};
  Status bound = bindAll(lib, api);
  lib.close();
  return bound;
}

Result<outcome> perform(SharedCaches& caches, const request& req) {
  const loaded& lib = library();
  if (lib.failure) return *lib.failure;
  const curlApi& api = lib.api;

  // Declared in this order so that they are freed in the reverse one: the transfer leaves the
  // group, then its handle goes, then the header list it pointed at.
  outcome out;
  transfer t{&req, &out};
  HeaderList headers(api, nullptr);
  // libcurl adds these two on its own; the service gets only the headers we choose.
  bool hasContentType = false;
  for (const std::string_view line : {"Accept:", "Expect:"}) {
    if (auto added = appendHeader(headers, std::string(line)); !added) return added.error();
  }
  for (const auto& h : req.headers) {
    if (equalsIgnoreCase(std::string_view(h).substr(0, 13), "content-type:")) hasContentType = true;
    if (auto added = appendHeader(headers, h); !added) return added.error();
  }
  if (!hasContentType) {
    if (auto added = appendHeader(headers, "Content-Type:"); !added) return added.error();
  }
  if (req.source) {
    if (auto added = appendHeader(headers, "Transfer-Encoding: chunked"); !added)
      return added.error();
  }

  EasyHandle easy(api, api.easy_init());
  if (!easy.get()) return refused("a transfer handle", "none was made");
  if (auto set = configure(easy, req, headers, t, caches.share(api)); !set) return set.error();
  MultiHandle multi(api, api.multi_init());
  if (!multi.get()) return refused("a transfer group", "none was made");
  Membership member(multi, easy);
  if (auto added = member.add(); !added) return added.error();

  std::optional<Pace> pace;
  if (req.streamed) pace.emplace(req.limitMs);
  CURLcode result = CURLE_OK;
  for (;;) {
    if (req.cancel && req.cancel->cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (api.multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = api.multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Wake at least every 100 ms to notice a cancellation. A failed wait ends the transfer
    // rather than turning the loop into a busy one.
    if (api.multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (pace) {
      watchQueue(t);
      const bool bodyGoneOut = req.source && t.sourceDone && t.queued == 0;
      if (pace->over(t.moved(), bodyGoneOut)) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
    }
  }
  if (req.cancel && req.cancel->cancelled()) out.cancelled = true;
  if (result != CURLE_OK) out.failed = true;
  if (result == CURLE_OPERATION_TIMEDOUT) out.timedOut = true;
  out.requestSent = requestWentOut(api, easy, req, t);
  if (out.answered && out.status >= 300 && out.status < 400) {
    char* location = nullptr;
    if (api.easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      out.location = location;
    }
  }
  return out;
}

}  // namespace http
}  // namespace folivane::service
