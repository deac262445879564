/*
 * Checks how the command was called before touching the input, then reads the setup link within a
 * bound and redeems it.
 */
#include "ops/connect.hpp"

#include <unistd.h>

#include "base/file.hpp"
#include "service/config.hpp"
#include "service/enrollment.hpp"

namespace folivane::ops {

Result<json::Value> connect(const connectRequest& req) {
  if (!req.setupStdin) {
    return problem("usage", "Use folivane connect --setup-stdin and provide the setup link on stdin",
                   2);
  }
  if (!service::environmentKey().empty()) {
    return problem("config",
                   "Unset FOLIVANE_API_KEY before connecting; it overrides saved connections", 2);
  }
  if (req.prompt && ::isatty(req.input) == 1) req.prompt();
  // One byte beyond the limit is asked for, so that 4097 bytes show as too long instead of passing
  // as a cut-off link.
  auto raw = readBounded(req.input, kMaxSetupLinkBytes + 1, "standard input");
  if (!raw || raw->size() > kMaxSetupLinkBytes) {
    return problem("setup", "Could not read setup link", 2);
  }
  return service::redeemSetupLink(req.serviceURL, *raw);
}

}  // namespace folivane::ops
