// Handlers that are not built yet. Each file of handlers replaces its entries here.
#include "cli/handlers.hpp"

namespace folivane::cli {

namespace {
[[maybe_unused]] Status pending() { return problem("not_implemented", "This command is not available yet", 1); }
}  // namespace


}  // namespace folivane::cli
