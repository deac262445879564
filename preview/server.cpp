#include "preview/server.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/signals.hpp"
#include "bundle/policy.hpp"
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

constexpr const char* kTextType = "text/plain; charset=utf-8";

// The libmicrohttpd entry points we use, resolved from the shared library when `serve` starts:
// linking it would load it, and the TLS libraries it needs, at the start of every command.
struct serverApi {
  MHD_Daemon* (*start_daemon)(unsigned int, std::uint16_t, MHD_AcceptPolicyCallback, void*,
                              MHD_AccessHandlerCallback, void*, ...);
  void (*stop_daemon)(MHD_Daemon*);
  const char* (*lookup_connection_value)(MHD_Connection*, MHD_ValueKind, const char*);
  MHD_Response* (*create_response_from_buffer)(std::size_t, void*, MHD_ResponseMemoryMode);
  MHD_Response* (*create_response_from_fd64)(std::uint64_t, int);
  MHD_Result (*add_response_header)(MHD_Response*, const char*, const char*);
  MHD_Result (*queue_response)(MHD_Connection*, unsigned int, MHD_Response*);
  void (*destroy_response)(MHD_Response*);
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once; the library stays loaded until the process ends. A failure names the library and
// the loader's reason.
Result<const serverApi*> loadServerApi() {
  static serverApi api{};
  static std::string failure;
  static const bool ok = [] {
    void* lib = dlopen("libmicrohttpd.so.12", RTLD_LAZY | RTLD_LOCAL);
    const bool bound =
        lib != nullptr && bind(lib, "MHD_start_daemon", api.start_daemon) &&
        bind(lib, "MHD_stop_daemon", api.stop_daemon) &&
        bind(lib, "MHD_lookup_connection_value", api.lookup_connection_value) &&
        bind(lib, "MHD_create_response_from_buffer", api.create_response_from_buffer) &&
        bind(lib, "MHD_create_response_from_fd64", api.create_response_from_fd64) &&
        bind(lib, "MHD_add_response_header", api.add_response_header) &&
        bind(lib, "MHD_queue_response", api.queue_response) &&
        bind(lib, "MHD_destroy_response", api.destroy_response);
    if (!bound) {
      const char* reason = dlerror();
      failure = "cannot use libmicrohttpd.so.12 (Debian package libmicrohttpd12): " +
                std::string(reason != nullptr ? reason : "an entry point is missing");
    }
    return bound;
  }();
  if (!ok) return Error::plain(failure);
  return &api;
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

  void listening(int port) {
    host_ = "127.0.0.1:" + std::to_string(port);
    base_ = "http://" + host_ + site_.prefix();
  }
  const std::string& pageURL() const { return base_; }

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
    const std::string_view path(url);
    const char* host = api_.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (host == nullptr || host_ != host) {
      return respond(c, 421, "This server answers only requests for " + host_ + ".\n");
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
      x.report = true;
      return MHD_YES;
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return respond(c, 405, "Only GET and HEAD are served.\n", "GET, HEAD");
    }
    return serveFile(c, path);
  }

 private:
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
                      "The path holds " + why + "; no file is served at such a path.");
    std::vector<bundle::issue> news;
    if (site_.isEntry(*rest)) {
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
        MHD_Response* response = api_.create_response_from_fd64(size, fd->get());
        if (response == nullptr) return MHD_NO;
        fd->release();  // the response owns it now
        return send(c, MHD_HTTP_OK, response, found.contentType.c_str());
      }
    } else {
      warn(news);
    }
    return notFound(c, found.served, found.hint);
  }

  MHD_Result finishReport(MHD_Connection* c, const requestState& x) {
    if (x.tooLarge) return respond(c, 413, "The report is too large.\n");
    for (const violation& v : parseViolations(x.body, base_)) publish(line(v, options_.json));
    return respond(c, 204, "");
  }

  MHD_Result notFound(MHD_Connection* c, std::string path, std::optional<std::string> hint) {
    std::string body = "Not served: " + path + "\n";
    if (hint) body += *hint + "\n";
    publish(line(missing{std::move(path), std::move(hint)}, options_.json));
    return respond(c, 404, body);
  }

  void warn(const std::vector<bundle::issue>& news) {
    for (const bundle::issue& each : news) (void)output_.err(line(each, options_.json));
  }

  // A report goes to standard output in JSON mode, else to standard error. A reader that went
  // away does not stop the server.
  void publish(const std::string& text) { (void)(options_.json ? output_.out : output_.err)(text); }

  MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body,
                     const char* allow = nullptr) {
    MHD_Response* response = api_.create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (allow != nullptr) api_.add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    return send(c, status, response, body.empty() ? nullptr : kTextType);
  }

  // Every answer carries the sandbox.
  MHD_Result send(MHD_Connection* c, unsigned status, MHD_Response* response, const char* type) {
    if (type != nullptr) api_.add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    api_.add_response_header(response, "Content-Security-Policy", policy_.c_str());
    api_.add_response_header(response, "X-Content-Type-Options", "nosniff");
    api_.add_response_header(response, "Referrer-Policy", "no-referrer");
    api_.add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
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

void onCompleted(void* /*cls*/, MHD_Connection* /*c*/, void** state,
                 MHD_RequestTerminationCode /*why*/) {
  delete static_cast<requestState*>(*state);
  *state = nullptr;
}

// The request path as sent: percent escapes are decoded by the lookup, which refuses the ones
// that could change the path's shape.
std::size_t keepEscapes(void* /*cls*/, MHD_Connection* /*c*/, char* s) { return std::strlen(s); }

// A socket listening on 127.0.0.1 at the port (0: a free one), and the port it got.
Result<std::pair<Fd, int>> listenOn(int port) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  for (const bundle::issue& e : first->plan.Errors) {
    if (auto s = output.err(line(e, options.json)); !s) return s.error();
  }
  for (const bundle::issue& w : first->warnings) {
    if (auto s = output.err(line(w, options.json)); !s) return s.error();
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

  auto listener = listenOn(options.port);
  if (!listener) return listener.error();
  state->server->listening(listener->second);
  state->daemon = (*api)->start_daemon(
      MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, onRequest,
      state->server.get(), MHD_OPTION_LISTEN_SOCKET, listener->first.get(),
      MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_URI_LOG_CALLBACK,
      onTarget, nullptr, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr,
      MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, nullptr, MHD_OPTION_END);
  if (state->daemon == nullptr) return Error::plain("cannot start the preview server");
  listener->first.release();  // the server closes it when it stops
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
