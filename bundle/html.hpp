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
//
// The page is not run through every pattern: fast byte scans find the few places where a
// pattern can match (each needs some literal text), the dense tag and attribute patterns are
// matched by hand there, and the engine runs each other pattern only on the span that can hold
// a match at such a place. The findings are exactly those of `analyzeHTMLWholePage`.
std::vector<issue> analyzeHTML(std::string_view page);

// The same warnings found the straightforward way: every pattern run by the engine over the
// whole page (and over each tag's attribute text). Several times slower; kept as the reference
// that the fast analysis is checked against.
std::vector<issue> analyzeHTMLWholePage(std::string_view page);

}  // namespace folivane::bundle
