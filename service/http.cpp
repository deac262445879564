#include "service/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"

namespace folivane::service {

namespace {

// The libcurl entry points we use, resolved from the shared library at the first request.
struct CurlApi {
  CURLcode (*global_init)(long);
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
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const CurlApi* loadCurl() {
  static CurlApi api{};
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return;
    ok = bind(lib, "curl_global_init", api.global_init) &&
         bind(lib, "curl_easy_init", api.easy_init) &&
         bind(lib, "curl_easy_setopt", api.easy_setopt) &&
         bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
         bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
         bind(lib, "curl_slist_append", api.slist_append) &&
         bind(lib, "curl_slist_free_all", api.slist_free_all) &&
         bind(lib, "curl_multi_init", api.multi_init) &&
         bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
         bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
         bind(lib, "curl_multi_perform", api.multi_perform) &&
         bind(lib, "curl_multi_poll", api.multi_poll) &&
         bind(lib, "curl_multi_info_read", api.multi_info_read) &&
         bind(lib, "curl_multi_cleanup", api.multi_cleanup) &&
         bind(lib, "curl_share_init", api.share_init) &&
         bind(lib, "curl_share_setopt", api.share_setopt) &&
         bind(lib, "curl_share_cleanup", api.share_cleanup);
    if (ok) ok = api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ok ? &api : nullptr;
}

struct Transfer {
  const http::Exchange* exchange;
  http::Outcome* outcome;
  bool inHeaders = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) {
    t->outcome->contentType.clear();
    t->inHeaders = true;
    // Interim answers (1xx) are followed by the final one.
    const auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->outcome->status = status;
    return len;
  }
  const std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) {
    const bool final = t->inHeaders && t->outcome->status >= 200;
    t->inHeaders = false;
    if (final) {
      t->outcome->answered = true;
      if (t->exchange->onAnswer &&
          !t->exchange->onAnswer(t->outcome->status, t->outcome->contentType)) {
        t->outcome->sinkStopped = true;
        return 0;
      }
    }
    return len;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && equalsIgnoreCase(trimmed.substr(0, colon), "content-type")) {
    t->outcome->contentType = std::string(trimSpace(trimmed.substr(colon + 1)));
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->exchange->sink) return len;
  if (!t->exchange->sink(std::string_view(data, len))) {
    t->outcome->sinkStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->exchange->source->read(buf, size * n);
  if (!got) {
    t->outcome->sourceError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int onProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->exchange->cancel && t->exchange->cancel->cancelled()) return 1;
  if (t->exchange->progress) t->exchange->progress(static_cast<std::uint64_t>(ulnow));
  return 0;
}

}  // namespace

// What every exchange of one client and its copies shares: the DNS cache and TLS sessions, so
// that a later request resumes the TLS session instead of a full handshake. Connections
// themselves are never reused: libcurl silently sends a request again when a reused connection
// turns out to be closed, and no request may ever be retried.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (share_) api_->share_cleanup(share_);
  }

  // The share handle, made at the first exchange.
  CURLSH* share(const CurlApi& api) {
    std::call_once(once_, [&] {
      api_ = &api;
      share_ = api.share_init();
      if (!share_) return;
      api.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
      api.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      api.share_setopt(share_, CURLSHOPT_USERDATA, this);
      api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < 8 ? i : 7;
  }

  std::once_flag once_;
  const CurlApi* api_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, 8> locks_;
};

std::shared_ptr<Pool> newPool() { return std::make_shared<Pool>(); }

namespace http {

Outcome perform(Pool& pool, const Exchange& exchange) {
  Outcome outcome;
  const CurlApi* api = loadCurl();
  if (!api) {
    outcome.setupError = Error::plain("cannot load libcurl (libcurl.so.4)");
    return outcome;
  }
  CURL* easy = api->easy_init();
  CURLM* multi = api->multi_init();
  if (!easy || !multi) {
    if (easy) api->easy_cleanup(easy);
    if (multi) api->multi_cleanup(multi);
    outcome.setupError = Error::plain("cannot create an HTTP handle");
    return outcome;
  }
  Transfer transfer{&exchange, &outcome};
  curl_slist* headers = nullptr;
  // libcurl adds these two on its own; the service gets only the headers we choose.
  headers = api->slist_append(headers, "Accept:");
  headers = api->slist_append(headers, "Expect:");
  bool hasContentType = false;
  for (const auto& h : exchange.headers) {
    if (equalsIgnoreCase(std::string_view(h).substr(0, 13), "content-type:")) hasContentType = true;
    headers = api->slist_append(headers, h.c_str());
  }
  if (!hasContentType) headers = api->slist_append(headers, "Content-Type:");
  if (exchange.source) headers = api->slist_append(headers, "Transfer-Encoding: chunked");

  auto set = api->easy_setopt;
  set(easy, CURLOPT_URL, exchange.url.c_str());
  set(easy, CURLOPT_PATH_AS_IS, 1L);
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  set(easy, CURLOPT_FRESH_CONNECT, 1L);
  set(easy, CURLOPT_FORBID_REUSE, 1L);
  set(easy, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  set(easy, CURLOPT_HTTPHEADER, headers);
  set(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  set(easy, CURLOPT_HEADERDATA, &transfer);
  set(easy, CURLOPT_WRITEFUNCTION, &onBody);
  set(easy, CURLOPT_WRITEDATA, &transfer);
  set(easy, CURLOPT_NOPROGRESS, 0L);
  set(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(easy, CURLOPT_XFERINFODATA, &transfer);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(easy, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(easy, CURLOPT_CAPATH, dir);
  if (CURLSH* share = pool.share(*api)) set(easy, CURLOPT_SHARE, share);

  if (exchange.source) {
    set(easy, CURLOPT_POST, 1L);
    set(easy, CURLOPT_READFUNCTION, &onRead);
    set(easy, CURLOPT_READDATA, &transfer);
    set(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    if (exchange.method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  } else if (exchange.body) {
    set(easy, CURLOPT_POSTFIELDS, exchange.body->data());
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size()));
    if (exchange.method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  } else if (exchange.method == "POST") {
    set(easy, CURLOPT_POSTFIELDS, "");
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    set(easy, CURLOPT_HTTPGET, 1L);
    if (exchange.method != "GET") set(easy, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  }

  CURLcode result = CURLE_OK;
  api->multi_add_handle(multi, easy);
  for (;;) {
    if (exchange.cancel && exchange.cancel->cancelled()) {
      outcome.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (api->multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_OK;
      while (CURLMsg* msg = api->multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Wake at least every 100 ms to notice a cancellation.
    api->multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  if (exchange.cancel && exchange.cancel->cancelled()) outcome.cancelled = true;
  if (result != CURLE_OK) outcome.failed = true;
  if (outcome.answered && outcome.status >= 300 && outcome.status < 400) {
    char* location = nullptr;
    if (api->easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      outcome.location = location;
    }
  }
  api->multi_remove_handle(multi, easy);
  api->easy_cleanup(easy);
  api->multi_cleanup(multi);
  api->slist_free_all(headers);
  return outcome;
}

}  // namespace http
}  // namespace folivane::service
