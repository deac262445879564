#pragma once
// Warnings about an entry page's content that the service's sandbox will block: a missing title,
// protocol-relative, root-relative, plain-http and unlisted external references, network calls,
// forms and nested frames. A scan with regular expressions, not an HTML parser; linear in the
// page's size.

#include <string_view>
#include <vector>

#include "bundle/plan.hpp"

namespace folivane::bundle {

// The warnings for an entry page (its bytes taken as UTF-8, an invalid byte read as U+FFFD), in
// the order: "missing_title"; per reference "protocol_relative_url", "root_relative_path",
// "insecure_url" or "external_resource" (once per origin); "external_network"; "form";
// "nested_frame". Every warning carries the path "index.html". Has no error result.
std::vector<issue> analyzeHTML(std::string_view page);

}  // namespace folivane::bundle
