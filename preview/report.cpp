/*
 * Turns the bodies browsers post about sandbox violations into records, and turns those records,
 * missing files and bundle issues into single output lines. The server passes a complete body to
 * `parseViolations`, which recognises its shape and has `fromFields` read each entry, then formats
 * each result with `line`. Nothing is kept between calls, so they need no particular order.
 */
#include "preview/report.hpp"

#include <cmath>
#include <utility>

#include "base/text.hpp"

namespace folivane::preview {

namespace {

// A text from the browser or the request, safe to print on a terminal.
json::Value optionalText(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

std::optional<violation> fromFields(const json::Value& fields, std::string_view base,
                                    bool reportingAPI) {
  const auto pick = [&](std::string_view dashed, std::string_view camel) -> std::string {
    return text(at(fields, reportingAPI ? camel : dashed));
  };
  violation v;
  v.directive = pick("effective-directive", "effectiveDirective");
  if (v.directive.empty()) v.directive = pick("violated-directive", "violatedDirective");
  v.blocked = pick("blocked-uri", "blockedURL");
  // An entry with neither a directive nor a blocked URL says nothing useful, so an empty
  // "csp-report" object yields no violation.
  if (v.directive.empty() && v.blocked.empty()) return std::nullopt;
  std::string file = pick("source-file", "sourceFile");
  const json::Value& lineValue = at(fields, reportingAPI ? "lineNumber" : "line-number");
  // A line number counts only with a source file: once the page's own URL stands in, the number is
  // dropped.
  if (file.empty()) {
    file = pick("document-uri", "documentURL");
  } else if (lineValue.isNumber() && std::isfinite(number(lineValue)) && number(lineValue) > 0) {
    v.line = static_cast<std::int64_t>(number(lineValue));
  }
  if (!file.empty()) {
    if (startsWith(file, base)) {
      file.erase(0, base.size());
      if (file.empty()) file = "index.html";
    }
    v.file = std::move(file);
  }
  return v;
}

}  // namespace

std::vector<violation> parseViolations(std::string_view body, std::string_view base) {
  std::vector<violation> out;
  auto parsed = json::parse(body);
  if (!parsed) return out;
  if (const json::Value& report = at(*parsed, "csp-report"); report.isObject()) {
    if (auto v = fromFields(report, base, false)) out.push_back(std::move(*v));
    return out;
  }
  // A Reporting API list can mix report types, so others are skipped without losing the violations
  // after them.
  for (const json::Value& item : asItems(*parsed)) {
    if (text(at(item, "type")) != "csp-violation") continue;
    if (auto v = fromFields(at(item, "body"), base, true)) out.push_back(std::move(*v));
  }
  return out;
}

// The server also uses this text as its key for duplicates: violations that print alike are told
// once per page load.
std::string line(const violation& v, bool json) {
  if (json) {
    json::Fields record{{"kind", json::Value("violation")},
                        {"directive", json::Value(v.directive)},
                        {"blocked", json::Value(v.blocked)},
                        {"file", optionalText(v.file)},
                        {"line", v.line ? json::Value(*v.line) : json::Value(nullptr)}};
    return json::compact(json::Value(std::move(record))) + "\n";
  }
  std::string out = "blocked " + plainLine(v.directive) + " " + plainLine(v.blocked);
  if (v.file) {
    out += " (" + plainLine(*v.file);
    if (v.line) out += ":" + std::to_string(*v.line);
    out += ")";
  }
  return out + "\n";
}

std::string line(const missing& m, bool json) {
  if (json) {
    json::Fields record{{"kind", json::Value("missing")},
                        {"path", json::Value(m.path)},
                        {"hint", optionalText(m.hint)}};
    return json::compact(json::Value(std::move(record))) + "\n";
  }
  std::string out = "missing " + plainLine(m.path);
  if (m.hint) out += ": " + plainLine(*m.hint);
  return out + "\n";
}

// The server also sends plan errors that don't stop it and failed refreshes through here, so they
// too read "warning".
std::string line(const bundle::issue& warning, bool json) {
  if (json) {
    json::Object wrapped{{"warning", bundle::issueJson(warning)}};
    return json::compact(json::Value(std::move(wrapped))) + "\n";
  }
  std::string out = "warning " + warning.Code;
  if (warning.Path) out += " " + plainLine(*warning.Path);
  return out + ": " + plainLine(warning.Message) + "\n";
}

}  // namespace folivane::preview
