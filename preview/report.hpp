#pragma once
// What the preview server reports while it runs: the violations the browser sends to the report
// endpoint and the requests that found no file, each as one line of text or one JSON object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "bundle/plan.hpp"

namespace folivane::preview {

// One violation of the sandbox, as the browser reported it.
struct violation {
  std::string directive;            // the effective directive, else the violated one
  std::string blocked;              // the blocked URL, or "inline", "eval", ...
  std::optional<std::string> file;  // where it happened: the source file, else the page
  std::optional<std::int64_t> line;
};

// The violations of one report body: {"csp-report": {...}} as sent for "report-uri", or a list
// of {"type": "csp-violation", "body": {...}} as the Reporting API sends it. A file under
// `base` (the page's folder URL) is given by its served path. Nothing for a body that is not
// JSON or holds no violation.
std::vector<violation> parseViolations(std::string_view body, std::string_view base);

// One request that found no file: the path asked for (below the prefix, or from the root when
// the request was outside it) and the hint.
struct missing {
  std::string path;
  std::optional<std::string> hint;
};

// One line each, ending in a newline. Text: "blocked DIRECTIVE URL (FILE:LINE)", "missing PATH:
// HINT", "warning CODE PATH: MESSAGE"; control characters are shown as U+FFFD. JSON: compact
// objects {"kind": "violation", "directive", "blocked", "file", "line"}, {"kind": "missing",
// "path", "hint"} and {"warning": {"code", "path", "message"}}, absent members as null.
std::string line(const violation& v, bool json);
std::string line(const missing& m, bool json);
std::string line(const bundle::issue& warning, bool json);

}  // namespace folivane::preview
