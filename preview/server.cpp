#include "preview/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/library.hpp"
#include "base/platform.hpp"
#include "base/random.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "base/timelimit.hpp"
#include "bundle/policy.hpp"
#include "preview/live.hpp"
#include "preview/report.hpp"

namespace folivane::preview {

namespace {

// Bounds on what the clients of the server may hold: connections at once, memory per connection
// (request line, headers and buffers), idle seconds, and the size of one violation report.
constexpr unsigned kConnections = 32;
constexpr std::size_t kConnectionMemory = 64 * 1024;
constexpr unsigned kIdleSeconds = 30;
constexpr unsigned kBacklog = 16;
constexpr std::size_t kReportBytes = 64 * 1024;
// The distinct violations remembered for one load of the page, so that each is told once.
constexpr std::size_t kReportsRemembered = 4096;
// The time a request's headers have to arrive whole, from the connection's start or the end of
// its previous request: the idle limit alone lets a client that sends a byte now and then hold
// a connection for as long as it likes.
constexpr std::chrono::milliseconds kHeaderTime{10000};

constexpr const char* kTextType = "text/plain; charset=utf-8";

// The sandbox gives the page an opaque origin, which the browser sends as "null": its requests
// for its own fonts, module scripts and data are cross-origin ones. The bundle's answers grant
// that origin alone (no credentials: the sandbox has no cookies to send), and a preflight for a
// read with headers of the page's own is answered; the report endpoint and the answers outside
// the bundle grant nothing.
constexpr const char* kPageOrigin = "null";
constexpr const char* kPreflightMethods = "GET, HEAD";

// The libmicrohttpd entry points we use, bound when `serve` starts: linking the shared library
// would load it, and the TLS libraries it needs, at the start of every command.
struct serverApi {
  MHD_Daemon* (*start_daemon)(unsigned int, std::uint16_t, MHD_AcceptPolicyCallback, void*,
                              MHD_AccessHandlerCallback, void*, ...);
  void (*stop_daemon)(MHD_Daemon*);
  const char* (*lookup_connection_value)(MHD_Connection*, MHD_ValueKind, const char*);
  MHD_Response* (*create_response_from_buffer)(std::size_t, void*, MHD_ResponseMemoryMode);
  MHD_Response* (*create_response_from_fd64)(std::uint64_t, int);
  MHD_Response* (*create_response_from_fd_at_offset64)(std::uint64_t, int, std::uint64_t);
  MHD_Result (*add_response_header)(MHD_Response*, const char*, const char*);
  MHD_Result (*queue_response)(MHD_Connection*, unsigned int, MHD_Response*);
  void (*destroy_response)(MHD_Response*);
  const MHD_ConnectionInfo* (*get_connection_info)(MHD_Connection*, MHD_ConnectionInfoType, ...);
  MHD_Response* (*create_response_from_callback)(std::uint64_t, std::size_t,
                                                 MHD_ContentReaderCallback, void*,
                                                 MHD_ContentReaderFreeCallback);
  void (*suspend_connection)(MHD_Connection*);
  void (*resume_connection)(MHD_Connection*);
};

#if FOLIVANE_LINKED_MICROHTTPD
#define FOLIVANE_LINKED(entry) &::entry
#else
#define FOLIVANE_LINKED(entry) nullptr
#endif

// Loaded once; the library stays loaded until the process ends. A failure names the library and
// the loader's reason.
Result<const serverApi*> loadServerApi() {
  static serverApi api{};
  static std::string failure;
  static const bool ok = [] {
    LoadedLibrary lib(libraries::kMicrohttpd);
    Status bound = lib.open();
    const auto bind = [&](const char* name, auto& fn, auto linked) {
      if (bound) bound = lib.bind(name, fn, linked);
    };
    // Each member is bound to the entry point of its name with the library's prefix.
#define FOLIVANE_BIND(member) bind("MHD_" #member, api.member, FOLIVANE_LINKED(MHD_##member))
    FOLIVANE_BIND(start_daemon);
    FOLIVANE_BIND(stop_daemon);
    FOLIVANE_BIND(lookup_connection_value);
    FOLIVANE_BIND(create_response_from_buffer);
    FOLIVANE_BIND(create_response_from_fd64);
    FOLIVANE_BIND(create_response_from_fd_at_offset64);
    FOLIVANE_BIND(add_response_header);
    FOLIVANE_BIND(queue_response);
    FOLIVANE_BIND(destroy_response);
    FOLIVANE_BIND(get_connection_info);
    FOLIVANE_BIND(create_response_from_callback);
    FOLIVANE_BIND(suspend_connection);
    FOLIVANE_BIND(resume_connection);
#undef FOLIVANE_BIND
    if (!bound) failure = bound.error().text();
    return bool(bound);
  }();
  if (!ok) return Error::plain(failure);
  return &api;
}

#undef FOLIVANE_LINKED

// What a Range header asks of a file of `size` bytes, by the service's rules: one range of bytes
// ("bytes=A-B", "bytes=A-", "bytes=-N"); several ranges, another unit or a malformed header are
// ignored (the whole file), and a range that starts past the end cannot be satisfied.
enum class rangeAsk { whole, part, unsatisfiable };
struct byteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

rangeAsk askedRange(const char* header, std::uint64_t size, byteRange& out) {
  if (header == nullptr) return rangeAsk::whole;
  std::string_view text = trimSpace(header);
  if (!text.starts_with("bytes=")) return rangeAsk::whole;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return rangeAsk::whole;
  const auto number = [](std::string_view digits, std::uint64_t& n) {
    if (digits.empty() || digits.size() > 19) return false;
    n = 0;
    for (const char d : digits) {
      if (d < '0' || d > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(d - '0');
    }
    return true;
  };
  const std::string_view from = text.substr(0, dash);
  const std::string_view to = text.substr(dash + 1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (from.empty()) {  // the last N bytes
    if (!number(to, b)) return rangeAsk::whole;
    if (b == 0 || size == 0) return rangeAsk::unsatisfiable;
    out = {b >= size ? 0 : size - b, size - 1};
    return rangeAsk::part;
  }
  if (!number(from, a)) return rangeAsk::whole;
  if (to.empty()) {
    b = size == 0 ? 0 : size - 1;
  } else if (!number(to, b) || b < a) {
    return rangeAsk::whole;
  }
  if (a >= size) return rangeAsk::unsatisfiable;
  out = {a, std::min(b, size - 1)};
  return rangeAsk::part;
}

// One request: how long its target was as it arrived, and the body of a violation report, read
// in pieces.
struct requestState {
  std::size_t targetLength = 0;  // up to the first NUL byte, query included
  bool started = false;
  bool report = false;
  std::string body;
  bool tooLarge = false;
};

// Cuts the connections whose request headers are late: each is watched from its start, and again
// from the end of each request, until the next request's headers are in.
class HeaderDeadline {
 public:
  explicit HeaderDeadline(std::chrono::milliseconds limit) : limit_(limit) {}
  HeaderDeadline(const HeaderDeadline&) = delete;
  HeaderDeadline& operator=(const HeaderDeadline&) = delete;
  ~HeaderDeadline() { stop(); }

  void opened(MHD_Connection* c, int fd) {
    const std::lock_guard lock(mutex_);
    open_[c] = watched{fd, clock::now(), true};
  }
  // The headers are in (false), or a request ended and the next one's are awaited (true).
  void awaiting(MHD_Connection* c, bool headers) {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_.find(c); it != open_.end()) {
      it->second.waiting = headers;
      it->second.since = clock::now();
    }
  }
  // Called before the library closes the socket, so a descriptor is never cut once reused.
  void closed(MHD_Connection* c) {
    const std::lock_guard lock(mutex_);
    open_.erase(c);
  }

  void start() {
    watcher_ = std::thread([this] { watch(); });
  }
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  using clock = std::chrono::steady_clock;
  struct watched {
    int fd;
    clock::time_point since;
    bool waiting;
  };

  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
      const auto now = clock::now();
      for (auto& [connection, w] : open_) {
        if (!w.waiting || now - w.since <= limit_) continue;
        // The library sees the end of the connection and closes it on its own thread.
        ::shutdown(w.fd, SHUT_RDWR);
        w.waiting = false;
      }
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<MHD_Connection*, watched> open_;
  bool stopping_ = false;
  std::thread watcher_;
};

// Answers the requests of the polling thread.
class Responder {
 public:
  Responder(const serverApi& api, Site site, const serveOptions& options, const outputs& output,
            std::string reportPath)
      : api_(api),
        site_(std::move(site)),
        options_(options),
        output_(output),
        reportPath_(std::move(reportPath)),
        policy_(bundle::sandboxPolicy(bundle::servingPolicy(), reportPath_)) {}

  // `serve --live`: the pages get the script and `path` answers their change streams.
  void goLive(Live* live, std::string path) {
    live_ = live;
    livePath_ = std::move(path);
  }

  void listening(int port) {
    host_ = "127.0.0.1:" + std::to_string(port);
    base_ = "http://" + host_ + site_.prefix();
  }
  const std::string& pageURL() const { return base_; }
  HeaderDeadline& deadline() { return deadline_; }
  // The connection's socket, -1 when the library does not tell it.
  int socketOf(MHD_Connection* c) const {
    const MHD_ConnectionInfo* info = api_.get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
  }

  MHD_Result answer(MHD_Connection* c, const char* url, std::string_view method,
                    const char* version, const char* data, std::size_t* size, requestState& x) {
    if (x.started && x.report) {
      if (*size > 0) {
        if (x.body.size() + *size > kReportBytes) {
          x.tooLarge = true;
        } else {
          x.body.append(data, *size);
        }
        *size = 0;
        return MHD_YES;
      }
      return finishReport(c, x);
    }
    x.started = true;
    deadline_.awaiting(c, false);
    const std::string_view path(url);
    const char* host = api_.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (host == nullptr || host_ != host) {
      // Without the policy: it names the report address, which a foreign page must not learn.
      return respond(c, 421, "This server answers only requests for " + host_ + ".\n", nullptr,
                     false);
    }
    // The library hands the target over as a C string: a NUL byte in it would cut the path
    // short, so such a request is refused whole. The version follows the target in the request
    // line, one separator after its end.
    if (version > url && static_cast<std::size_t>(version - url) <= kConnectionMemory &&
        x.targetLength < static_cast<std::size_t>(version - url) - 1) {
      return notFound(c, std::string(path) + "%00",
                      "The path holds a NUL byte; no file is served at such a path.");
    }
    if (path == reportPath_) {
      if (method != MHD_HTTP_METHOD_POST) return respond(c, 405, "Reports are posted.\n", "POST");
      // Only a browser's report: its content type (which a foreign page cannot send without
      // asking first) and no foreign Origin.
      if (!isReportType(header(c, MHD_HTTP_HEADER_CONTENT_TYPE))) {
        return respond(c, 415, "Reports are application/csp-report or application/reports+json.\n");
      }
      if (const char* origin = header(c, "Origin");
          origin != nullptr && std::string_view(origin) != "null" && "http://" + host_ != origin) {
        return respond(c, 403, "Reports come from the served page only.\n");
      }
      x.report = true;
      return MHD_YES;
    }
    if (live_ != nullptr && path.substr(0, livePath_.size() + 1) == livePath_ + "/") {
      return changeStream(c, path.substr(livePath_.size() + 1), method);
    }
    if (method == MHD_HTTP_METHOD_OPTIONS && isPreflight(c, path)) return preflight(c);
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return respond(c, 405, "Only GET and HEAD are served.\n", "GET, HEAD");
    }
    return serveFile(c, path);
  }

 private:
  const char* header(MHD_Connection* c, const char* name) const {
    return api_.lookup_connection_value(c, MHD_HEADER_KIND, name);
  }

  // A browser's question before a read of a bundle file that carries headers of the page's own
  // (a library's X-Requested-With, say): only reads are asked about, as only reads are served.
  bool isPreflight(MHD_Connection* c, std::string_view path) const {
    const char* asked = header(c, "Access-Control-Request-Method");
    if (header(c, "Origin") == nullptr || asked == nullptr) return false;
    const std::string_view method = trimSpace(asked);
    return (method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD) &&
           path.substr(0, site_.prefix().size()) == site_.prefix();
  }

  // The headers asked for are allowed as they were asked (a list of names, nothing else); the
  // server reads none of them.
  MHD_Result preflight(MHD_Connection* c) {
    MHD_Response* response = api_.create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    api_.add_response_header(response, "Access-Control-Allow-Methods", kPreflightMethods);
    if (const char* names = header(c, "Access-Control-Request-Headers"); names != nullptr) {
      const std::string_view list(names);
      const bool plain = std::all_of(list.begin(), list.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_' || ch == ',' || ch == ' ';
      });
      if (plain && !list.empty()) {
        api_.add_response_header(response, "Access-Control-Allow-Headers", names);
      }
    }
    return send(c, 204, response, nullptr, true, true);
  }

  // The media type of a report, parameters and letter case aside.
  static bool isReportType(const char* type) {
    if (type == nullptr) return false;
    std::string_view media(type);
    media = trimSpace(media.substr(0, media.find(';')));
    return equalsIgnoreCase(media, "application/csp-report") ||
           equalsIgnoreCase(media, "application/reports+json");
  }

  MHD_Result serveFile(MHD_Connection* c, std::string_view raw) {
    const std::string& prefix = site_.prefix();
    std::string why;
    if (raw.substr(0, prefix.size()) != prefix) {
      const auto decoded = decodePath(raw, &why);
      if (!decoded)
        return notFound(c, std::string(raw),
                        "The path holds " + why + "; no file is served at such a path.");
      const auto hint = site_.outsideHint(*decoded);
      if (!hint) return respond(c, 404, "Not found.\n");
      return notFound(c, *decoded, *hint);
    }
    const std::string_view restRaw = raw.substr(prefix.size());
    const auto rest = decodePath(restRaw, &why);
    if (!rest)
      return notFound(c, std::string(restRaw),
                      "The path holds " + why + "; no file is served at such a path.", true);
    std::vector<bundle::issue> news;
    if (site_.isEntry(*rest)) {
      reported_.clear();  // a new load of the page: its reports are news again
      auto refreshed = site_.refresh();
      if (refreshed) {
        news = std::move(*refreshed);
      } else {
        news.push_back(
            bundle::issue{refreshed.error().code(), std::nullopt, refreshed.error().text()});
      }
    }
    lookup found = site_.find(*rest);
    if (found.file != nullptr) {
      auto fd = site_.open(found, news);
      warn(news);
      if (fd && found.file != nullptr) {
        const auto size = static_cast<std::uint64_t>(found.file->Size);
        if (live_ != nullptr && found.contentType.starts_with("text/html")) {
          return livePage(c, fd->get(), size, found.contentType);
        }
        byteRange range;
        const rangeAsk ask = askedRange(header(c, "Range"), size, range);
        if (ask == rangeAsk::unsatisfiable) return unsatisfiable(c, size);
        MHD_Response* response = ask == rangeAsk::part
                                     ? api_.create_response_from_fd_at_offset64(
                                           range.last - range.first + 1, fd->get(), range.first)
                                     : api_.create_response_from_fd64(size, fd->get());
        if (response == nullptr) return MHD_NO;
        fd->release();  // the response owns it now
        if (ask == rangeAsk::whole)
          return send(c, MHD_HTTP_OK, response, found.contentType.c_str(), true, true);
        const std::string part = "bytes " + std::to_string(range.first) + "-" +
                                 std::to_string(range.last) + "/" + std::to_string(size);
        api_.add_response_header(response, "Content-Range", part.c_str());
        return send(c, 206, response, found.contentType.c_str(), true, true);
      }
    } else {
      warn(news);
    }
    return notFound(c, found.served, found.hint, true);
  }

  MHD_Result unsatisfiable(MHD_Connection* c, std::uint64_t size) {
    MHD_Response* response = api_.create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    const std::string whole = "bytes */" + std::to_string(size);
    api_.add_response_header(response, "Content-Range", whole.c_str());
    return send(c, 416, response, nullptr, true, true);
  }

  // A page of the bundle in live mode: as it is, with the script that reloads it at its end.
  MHD_Result livePage(MHD_Connection* c, int fd, std::uint64_t size, const std::string& type) {
    std::string body;
    body.reserve(size + 160);
    if (readInto(fd, body, size) != 0) return MHD_NO;
    body += live_->script(livePath_);
    byteRange range;
    const rangeAsk ask = askedRange(header(c, "Range"), body.size(), range);
    if (ask == rangeAsk::unsatisfiable) return unsatisfiable(c, body.size());
    const std::string_view part =
        ask == rangeAsk::part
            ? std::string_view(body).substr(range.first, range.last - range.first + 1)
            : std::string_view(body);
    MHD_Response* response = api_.create_response_from_buffer(
        part.size(), const_cast<char*>(part.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (ask == rangeAsk::whole) return send(c, MHD_HTTP_OK, response, type.c_str(), true, true);
    const std::string span = "bytes " + std::to_string(range.first) + "-" +
                             std::to_string(range.last) + "/" + std::to_string(body.size());
    api_.add_response_header(response, "Content-Range", span.c_str());
    return send(c, 206, response, type.c_str(), true, true);
  }

  // The change stream of a page served at the generation that `rest` gives, as server-sent
  // events; the sandboxed page reads it as it reads the bundle's files.
  MHD_Result changeStream(MHD_Connection* c, std::string_view rest, std::string_view method) {
    if (method != MHD_HTTP_METHOD_GET) {
      return respond(c, 405, "The change stream is read with GET.\n", "GET");
    }
    std::uint64_t shown = 0;
    const bool digits =
        !rest.empty() && rest.size() <= 19 &&
        std::all_of(rest.begin(), rest.end(), [](char d) { return d >= '0' && d <= '9'; });
    if (!digits) return respond(c, 404, "Not found.\n");
    for (const char d : rest) shown = shown * 10 + static_cast<std::uint64_t>(d - '0');
    Live::stream* stream = live_->open(c, shown);
    MHD_Response* response = api_.create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &Live::read,
                                                                stream, &Live::close);
    if (response == nullptr) {
      Live::close(stream);
      return MHD_NO;
    }
    return send(c, MHD_HTTP_OK, response, "text/event-stream", true, true);
  }

  MHD_Result finishReport(MHD_Connection* c, const requestState& x) {
    if (x.tooLarge) return respond(c, 413, "The report is too large.\n");
    for (const violation& v : parseViolations(x.body, base_)) {
      // A browser may post one violation more than once for a page (each policy it was sent,
      // each time it looks): each distinct one is told once per load of the page.
      std::string text = line(v, options_.json);
      if (reported_.size() >= kReportsRemembered) reported_.clear();
      if (reported_.insert(text).second) publish(text);
    }
    return respond(c, 204, "");
  }

  // `inBundle`: asked below the prefix, so the page learns the miss as a same-origin page would.
  MHD_Result notFound(MHD_Connection* c, std::string path, std::optional<std::string> hint,
                      bool inBundle = false) {
    std::string body = "Not served: " + path + "\n";
    if (hint) body += *hint + "\n";
    if (output_.missed) {
      output_.missed(missing{std::move(path), std::move(hint)});
    } else {
      publish(line(missing{std::move(path), std::move(hint)}, options_.json));
    }
    return respond(c, 404, body, nullptr, true, inBundle);
  }

  void warn(const std::vector<bundle::issue>& news) {
    for (const bundle::issue& each : news) {
      if (output_.warned) {
        output_.warned(each);
      } else {
        (void)output_.err(line(each, options_.json));
      }
    }
  }

  // A report goes to standard output in JSON mode, else to standard error. A reader that went
  // away does not stop the server.
  void publish(const std::string& text) { (void)(options_.json ? output_.out : output_.err)(text); }

  MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body,
                     const char* allow = nullptr, bool sandbox = true, bool cors = false) {
    MHD_Response* response = api_.create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (allow != nullptr) api_.add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    return send(c, status, response, body.empty() ? nullptr : kTextType, sandbox, cors);
  }

  // Every answer carries the sandbox, but the one to a request for another host; the answers of
  // the bundle's paths (`cors`) also let the sandboxed page read them.
  MHD_Result send(MHD_Connection* c, unsigned status, MHD_Response* response, const char* type,
                  bool sandbox = true, bool cors = false) {
    if (type != nullptr) api_.add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (sandbox) api_.add_response_header(response, "Content-Security-Policy", policy_.c_str());
    if (cors) api_.add_response_header(response, "Access-Control-Allow-Origin", kPageOrigin);
    // The document headers the service sends, from the same policy; a preview is never indexed.
    for (const auto& [name, value] : bundle::servingPolicy().Headers) {
      api_.add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result queued = api_.queue_response(c, status, response);
    api_.destroy_response(response);
    return queued;
  }

  const serverApi& api_;
  Site site_;
  serveOptions options_;
  outputs output_;
  std::string reportPath_;
  std::string policy_;
  std::string host_;
  std::string base_;
  HeaderDeadline deadline_{timeLimit(kHeaderTime)};
  std::set<std::string> reported_;  // the violations told since the page was last loaded
  Live* live_ = nullptr;            // with --live only
  std::string livePath_;
};

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char* version, const char* data, std::size_t* size, void** state) {
  if (*state == nullptr) return MHD_NO;
  return static_cast<Responder*>(cls)->answer(c, url, method, version, data, size,
                                              *static_cast<requestState*>(*state));
}

// Called with the request target before the library splits off the query: its length up to
// the first NUL byte is taken here, while nothing in it has been changed yet.
void* onTarget(void* /*cls*/, const char* target, MHD_Connection* /*c*/) {
  auto* x = new (std::nothrow) requestState();
  if (x != nullptr) x->targetLength = std::strlen(target);
  return x;
}

void onCompleted(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode /*why*/) {
  delete static_cast<requestState*>(*state);
  *state = nullptr;
  static_cast<Responder*>(cls)->deadline().awaiting(c, true);
}

// A connection's start and end, for the deadline of its headers.
void onConnection(void* cls, MHD_Connection* c, void** /*socket*/,
                  MHD_ConnectionNotificationCode code) {
  Responder& server = *static_cast<Responder*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    server.deadline().closed(c);
    return;
  }
  if (const int fd = server.socketOf(c); fd >= 0) server.deadline().opened(c, fd);
}

// The request path as sent: percent escapes are decoded by the lookup, which refuses the ones
// that could change the path's shape.
std::size_t keepEscapes(void* /*cls*/, MHD_Connection* /*c*/, char* s) { return std::strlen(s); }

// A socket listening on 127.0.0.1 at the port (0: a free one), and the port it got.
Result<std::pair<Fd, int>> listenOn(int port) {
  Fd sock(socketCloseOnExec(AF_INET, SOCK_STREAM, 0));
  if (!sock.valid()) return Error::plain(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(sock.get(), kBacklog) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::plain("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                        std::strerror(errno));
  }
  return std::pair<Fd, int>(std::move(sock), ntohs(address.sin_port));
}

}  // namespace

struct Running::State {
  const serverApi* api = nullptr;
  std::unique_ptr<Live> live;  // with --live only; outlives the server that points to it
  std::unique_ptr<Responder> server;
  MHD_Daemon* daemon = nullptr;
};

Running::Running(std::unique_ptr<State> state) : state_(std::move(state)) {}
Running::Running(Running&&) noexcept = default;
Running& Running::operator=(Running&&) noexcept = default;
Running::~Running() { stop(); }

const std::string& Running::url() const { return state_->server->pageURL(); }

void Running::stop() {
  if (state_ && state_->daemon != nullptr) {
    // The library must not be stopped while a connection waits aside.
    if (state_->live) state_->live->stop();
    state_->server->deadline().stop();
    state_->api->stop_daemon(state_->daemon);
    state_->daemon = nullptr;
  }
}

Result<Running> Running::start(const serveOptions& options, const std::string& root,
                               const Prepare& prepare, const outputs& output) {
  // Loading the server library takes a while (it initialises its TLS library); it happens on a
  // second thread while the bundle is prepared.
  pthread_t loader{};
  const bool loading = pthread_create(
                           &loader, nullptr,
                           [](void*) -> void* {
                             (void)loadServerApi();
                             return nullptr;
                           },
                           nullptr) == 0;
  auto first = prepare();
  if (loading) pthread_join(loader, nullptr);
  if (!first) return first.error();
  for (const bundle::issue& e : first->plan.Errors) {
    if (refuses(e)) return problem("bundle_invalid", e.Message, 2);
  }
  for (const auto* list : {&first->plan.Errors, &first->warnings}) {
    for (const bundle::issue& each : *list) {
      if (output.warned) {
        output.warned(each);
      } else if (auto s = output.err(line(each, options.json)); !s) {
        return s.error();
      }
    }
  }
  auto token = randomHex(16);
  if (!token) return token.error();
  auto reportToken = randomHex(16);
  if (!reportToken) return reportToken.error();
  auto api = loadServerApi();
  if (!api) return api.error();
  auto state = std::make_unique<State>();
  state->api = *api;
  state->server =
      std::make_unique<Responder>(**api, Site(std::move(*first), root, "/" + *token + "/", prepare),
                                  options, output, "/" + *reportToken);

  unsigned flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD;
  if (options.live) {
    auto streamToken = randomHex(16);
    if (!streamToken) return streamToken.error();
    const serverApi* calls = *api;
    state->live = std::make_unique<Live>(
        root, [calls](MHD_Connection* c) { calls->suspend_connection(c); },
        [calls](MHD_Connection* c) { calls->resume_connection(c); });
    state->server->goLive(state->live.get(), "/" + *streamToken);
    flags |= MHD_ALLOW_SUSPEND_RESUME;
  }

  auto listener = listenOn(options.port);
  if (!listener) return listener.error();
  state->server->listening(listener->second);
  state->daemon = (*api)->start_daemon(
      flags, 0, nullptr, nullptr, onRequest, state->server.get(), MHD_OPTION_LISTEN_SOCKET,
      listener->first.get(), MHD_OPTION_CONNECTION_LIMIT, kConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_URI_LOG_CALLBACK, onTarget, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      onCompleted, state->server.get(), MHD_OPTION_NOTIFY_CONNECTION, onConnection,
      state->server.get(), MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, nullptr, MHD_OPTION_END);
  if (state->daemon == nullptr) return Error::plain("cannot start the preview server");
  listener->first.release();  // the server closes it when it stops
  state->server->deadline().start();
  if (state->live) state->live->start();
  return Running(std::move(state));
}

Status runPreview(const serveOptions& options, const std::string& root, const Prepare& prepare,
                  const outputs& output) {
  // Blocked before the server's thread starts, so that only `sigwait` takes them.
  SignalWait signals;
  auto running = Running::start(options, root, prepare, output);
  if (!running) return running.error();
  const std::string& url = running->url();
  const std::string shown =
      options.json ? json::compact(json::Value(json::Object{{"url", json::Value(url)}})) + "\n"
                   : url + "\n";
  Status printed = output.out(shown);
  if (printed) signals.wait();
  running->stop();
  return printed;
}

}  // namespace folivane::preview
