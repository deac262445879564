#include <string>
#include <utility>

#include "cli/handlers.hpp"
#include "cli/prepare.hpp"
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
  // Without a key the preparation takes the offline limits and asks the service nothing.
  const context offline{c.opts, c.serviceURL, std::string(), nullptr, c.out};
  const preview::Prepare prepare = [offline, path]() -> Result<preview::prepared> {
    auto local = prepareLocal(offline, path, true);
    if (!local) return local.error();
    return preview::prepared{std::move(local->files), std::move(local->plan),
                             std::move(local->warnings)};
  };
  Output err(2);
  const preview::outputs output{[&c](std::string_view text) { return c.out.write(text); },
                                [&err](std::string_view text) { return err.write(text); }};
  return preview::serve(options, path, prepare, output);
}

}  // namespace folivane::cli
