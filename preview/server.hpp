#pragma once
// The preview server: a prepared bundle served on 127.0.0.1 as the service serves it, under a
// random path prefix and the sandbox of the serving policy, until SIGINT or SIGTERM.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bundle/plan.hpp"
#include "preview/report.hpp"
#include "preview/site.hpp"

namespace folivane::preview {

struct serveOptions {
  int port = 0;       // 0: a free port
  bool json = false;  // reports as JSON objects on standard output instead of lines of text
};

// Where the server writes: the URL and, in JSON mode, the reports go to `out`; warnings and,
// in text mode, the reports go to `err`. A caller in the same program (render) may take the
// misses and the bundle's warnings as values instead: when `missed` or `warned` is set, what it
// takes is handed to it and not written.
struct outputs {
  std::function<Status(std::string_view)> out;
  std::function<Status(std::string_view)> err;
  std::function<void(const missing&)> missed = nullptr;
  std::function<void(const bundle::issue&)> warned = nullptr;
};

// A preview server started from code, answering on its own thread until stopped (or destroyed).
class Running {
 public:
  // Prepares the bundle at `root` with `prepare`, refuses a plan with errors other than the
  // limits' ("bundle_invalid" with the first such error's message, exit 2), prints the warnings
  // and the limits' errors, and starts serving. The signal mask of the calling thread is the
  // server thread's. Errors: the preparation's; a plain failure when the port cannot be
  // listened on or the server cannot start.
  static Result<Running> start(const serveOptions& options, const std::string& root,
                               const Prepare& prepare, const outputs& output);

  Running(Running&&) noexcept;
  Running& operator=(Running&&) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  // The page's URL: http://127.0.0.1:PORT/PREFIX/
  const std::string& url() const;
  // Stops answering; every connection is closed. Idempotent.
  void stop();

 private:
  struct State;
  explicit Running(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `folivane serve`: `Running::start`, then prints the page's URL and runs until SIGINT or SIGTERM
// (taken with `SignalWait`), which end it with success. Errors: the preparation's; a plain failure
// when the port cannot be listened on.
Status runPreview(const serveOptions& options, const std::string& root, const Prepare& prepare,
                  const outputs& output);

}  // namespace folivane::preview
