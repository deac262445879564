#pragma once
// The command handlers, one per command of the command table. Each begins with its
// argument-count check.

#include "cli/stage.hpp"

namespace folivane::cli {

// Setup and account.
Status cmdInit(Context& c);
Status cmdConnect(Context& c);
Status cmdWhoami(Context& c);
Status cmdDoctor(Context& c);
Status cmdRotateKey(Context& c);

// Documents.
Status cmdCheck(Context& c);
Status cmdServe(Context& c);
Status cmdPublish(Context& c);
Status cmdUpdate(Context& c);
Status cmdList(Context& c);
Status cmdGet(Context& c);
Status cmdSet(Context& c);
Status cmdDelete(Context& c);
Status cmdVersions(Context& c);
Status cmdActivate(Context& c);
Status cmdPreview(Context& c);
Status cmdDownload(Context& c);

// Sharing, review and insight.
Status cmdLink(Context& c);
Status cmdLinks(Context& c);
Status cmdRenew(Context& c);
Status cmdRevoke(Context& c);
Status cmdComments(Context& c);
Status cmdResolve(Context& c);
Status cmdViews(Context& c);
Status cmdStats(Context& c);

// Catalogue.
Status cmdTemplates(Context& c);
Status cmdTemplate(Context& c);
Status cmdBrand(Context& c);
Status cmdLimits(Context& c);

}  // namespace folivane::cli
