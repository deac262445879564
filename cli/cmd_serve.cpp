#include <string>
#include <utility>
#include <vector>

#include "bundle/prepare.hpp"
#include "cli/handlers.hpp"
#include "ops/check.hpp"
#include "preview/prepare.hpp"
#include "preview/server.hpp"

namespace folivane::cli {

// `serve <path> [--port N]`: the bundle prepared as `check` prepares it without a key (no
// request is made), then served on 127.0.0.1 under the service's sandbox until Ctrl-C.
Status cmdServe(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  preview::serveOptions options;
  if (c.opts.has("port")) {
    auto port = c.opts.integer("port");
    if (!port) return port.error();
    if (*port > 65535) return problem("usage", "--port must be at most 65535", 2);
    options.port = static_cast<int>(*port);
  }
  options.json = c.opts.flag("json") || !c.out.isTerminal();
  const std::string path = c.opts.args[1];
  const preview::Prepare prepare = preview::previewPreparation(path, ops::kAccountCheck.fallback);
  Output err(2);
  const preview::outputs output{[&c](std::string_view text) { return c.out.write(text); },
                                [&err](std::string_view text) { return err.write(text); }};
  return preview::runPreview(options, path, prepare, output);
}

}  // namespace folivane::cli
