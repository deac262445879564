#pragma once
// The preview server: a prepared bundle served on 127.0.0.1 as the service serves it, under a
// random path prefix and the sandbox of the serving policy. `PreviewServer` is the server made
// and ended from code; `runPreview` is the `serve` command's run of it, until SIGINT or SIGTERM.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "preview/site.hpp"

namespace folivane::preview {

struct previewOptions {
  int port = 0;       // 0: a free port
  bool json = false;  // reports as JSON objects on standard output instead of lines of text
};

// Where the server writes: the URL and, in JSON mode, the reports go to `out`; warnings and,
// in text mode, the reports go to `err`. Called from the server's polling thread too.
struct outputs {
  std::function<Status(std::string_view)> out;
  std::function<Status(std::string_view)> err;
};

// One preview server. It owns one polling thread while it runs; its signals are left to the
// caller (it installs nothing).
class PreviewServer {
 public:
  // Prepares the bundle at `root` with `prepare`, refuses a plan with errors other than the
  // limits' ("bundle_invalid" with the first such error's message, exit 2), writes the warnings
  // and the limits' errors, and binds its socket. Nothing is served yet. Errors: the
  // preparation's, the outputs', the server library's; a plain failure when the port cannot be
  // listened on.
  static Result<std::unique_ptr<PreviewServer>> open(const previewOptions& options,
                                                     const std::string& root,
                                                     const Prepare& prepare, const outputs& output);
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;
  // Stops the server if it runs.
  ~PreviewServer();

  // Starts serving on the polling thread (which inherits the caller's signal mask). Error: a
  // plain failure when the server library cannot start.
  Status start();
  // The page's URL: http://127.0.0.1:PORT/PREFIX/.
  const std::string& pageURL() const;
  // Stops serving and waits for the requests under way; the socket is closed.
  void stop();

 private:
  PreviewServer();
  struct parts;
  std::unique_ptr<parts> parts_;
};

// `folivane serve`: opens the server, starts it, prints the page's URL (a line, or {"url": ...}
// in JSON mode) and runs until SIGINT or SIGTERM, which end it with success. Errors: those of
// `PreviewServer::open` and `start`, and a failed print of the URL.
Status runPreview(const previewOptions& options, const std::string& root, const Prepare& prepare,
                  const outputs& output);

}  // namespace folivane::preview
