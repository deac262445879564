#include "base/build_config.hpp"
#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "service/api.hpp"

namespace folivane::cli {

Status cmdWhoami(Context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto me = service::api::me(*c.client);
  if (!me) return me.error();
  return emit(c.out, *me, c.opts);
}

Status cmdDoctor(Context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto health = service::api::health(*c.client);
  if (!health) return health.error();
  json::Object report{
      {"ok", json::Value(false)},
      {"version", json::Value(kVersion)},
      {"api_url", json::Value(c.serviceURL)},
      {"service", std::move(*health)},
      {"credentials", json::Value("missing")},
      {"next", json::Value("Choose Connect your agent in Folivane or run folivane init --key-stdin")},
  };
  if (!c.apiKey.empty()) {
    auto me = service::api::me(*c.client);
    if (!me) return me.error();
    report["ok"] = json::Value(true);
    report["credentials"] = json::Value("valid");
    report["workspace"] = at(*me, "workspace");
    report["scope"] = at(*me, "scope");
    report.erase("next");
  }
  if (auto printed = emit(c.out, json::Value(std::move(report)), c.opts); !printed) return printed;
  if (c.apiKey.empty()) {
    return problem("authentication", "Service reachable; publisher credentials are missing", 3);
  }
  return {};
}

}  // namespace folivane::cli
