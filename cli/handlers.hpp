#pragma once
// The command handlers, one per command of the command table. Each begins with its
// argument-count check.

#include <string>

#include "base/result.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "service/client.hpp"

namespace folivane::cli {

// What a handler receives from the stage.
struct context {
  const options& opts;
  std::string serviceURL;             // --url when given, else the loaded URL
  std::string apiKey;                 // the loaded key, possibly empty
  std::string keyFrom;                // where it came from: "environment", "settings file" or empty
  service::client* client = nullptr;  // not built for init and connect
  Output& out;
};

using Handler = Status (*)(context&);

// Setup and account.
Status cmdInit(context& c);
Status cmdConnect(context& c);
Status cmdWhoami(context& c);
Status cmdDoctor(context& c);
Status cmdRotateKey(context& c);

// Documents.
Status cmdCheck(context& c);
Status cmdServe(context& c);
Status cmdRender(context& c);
Status cmdPublish(context& c);
Status cmdUpdate(context& c);
Status cmdDiff(context& c);
Status cmdList(context& c);
Status cmdGet(context& c);
Status cmdSet(context& c);
Status cmdDelete(context& c);
Status cmdVersions(context& c);
Status cmdActivate(context& c);
Status cmdPreview(context& c);
Status cmdDownload(context& c);

// Sharing, review and insight.
Status cmdLink(context& c);
Status cmdLinks(context& c);
Status cmdRenew(context& c);
Status cmdRevoke(context& c);
Status cmdComments(context& c);
Status cmdResolve(context& c);
Status cmdViews(context& c);
Status cmdStats(context& c);

// Catalogue.
Status cmdTemplates(context& c);
Status cmdTemplate(context& c);
Status cmdBrand(context& c);
Status cmdLimits(context& c);

}  // namespace folivane::cli
