// Handlers that are not built yet. Each file of handlers replaces its entries here.
#include "cli/handlers.hpp"

namespace folivane::cli {

namespace {
Status pending() { return problem("not_implemented", "This command is not available yet", 1); }
}  // namespace

Status cmdPublish(Context&) { return pending(); }
Status cmdUpdate(Context&) { return pending(); }
Status cmdList(Context&) { return pending(); }
Status cmdGet(Context&) { return pending(); }
Status cmdSet(Context&) { return pending(); }
Status cmdDelete(Context&) { return pending(); }
Status cmdVersions(Context&) { return pending(); }
Status cmdActivate(Context&) { return pending(); }
Status cmdPreview(Context&) { return pending(); }
Status cmdDownload(Context&) { return pending(); }

}  // namespace folivane::cli
