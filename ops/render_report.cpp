/*
 * Turns finished render reports into JSON or text, builds the failure for a page with errors, and
 * parses the names of views. Nothing here keeps state: the functions read const reports and return
 * new values. The forms for several views are built on those for one, viewsJSON on reportJSON and
 * viewsText on reportText, so a change to the single form shows in both. Error and warning totals
 * are recounted from the kept findings on each call; findings that are only counted in `omitted`
 * are reported apart and never enter those totals.
 */
#include "ops/render_report.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace folivane::ops {

namespace {

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

}  // namespace

std::int64_t renderReport::errors() const {
  return std::count_if(findings.begin(), findings.end(),
                       [](const finding& f) { return f.Severity == "error"; });
}

// Whatever is not exactly "error" counts as a warning, so the two counts always add up to the
// number of kept findings.
std::int64_t renderReport::warnings() const {
  return static_cast<std::int64_t>(findings.size()) - errors();
}

// Neither the view nor the in-memory picture with its size is written here; viewsJSON adds the
// view itself.
json::Value reportJSON(const renderReport& r) {
  json::Array findings;
  for (const finding& f : r.findings) {
    // An absent file, line or column becomes null, so the keys are there for every finding.
    findings.push_back(
        json::Value(json::Fields{{"kind", f.Kind},
                                 {"severity", f.Severity},
                                 {"message", f.Message},
                                 {"file", f.File ? json::Value(*f.File) : json::Value()},
                                 {"line", f.Line ? json::Value(*f.Line) : json::Value()},
                                 {"column", f.Column ? json::Value(*f.Column) : json::Value()}}));
  }
  // Adding 0.5 before the cast rounds to the nearest millisecond (12.4 gives 12, 12.5 gives 13); a
  // missing time stays null instead of reading as 0.
  const auto ms = [](const std::optional<double>& v) {
    return v ? json::Value(static_cast<std::int64_t>(*v + 0.5)) : json::Value();
  };
  json::Object omitted;
  for (const auto& [kind, n] : r.omitted) omitted[kind] = json::Value(n);
  return object({{"url", r.url},
                 {"final_url", r.finalUrl},
                 {"title", r.title},
                 {"timings", object({{"dom_content_loaded_ms", ms(r.domContentLoadedMs)},
                                     {"load_ms", ms(r.loadMs)}})},
                 {"counts", object({{"requests", r.requests},
                                    {"bytes_received", r.bytes},
                                    {"errors", r.errors()},
                                    {"warnings", r.warnings()}})},
                 {"scroll", object({{"width", r.scrollWidth}, {"height", r.scrollHeight}})},
                 {"findings", std::move(findings)},
                 {"omitted", json::Value(std::move(omitted))},
                 {"screenshot", r.screenshot ? json::Value(*r.screenshot) : json::Value()}});
}

std::string reportText(const renderReport& r) {
  std::string out;
  for (const finding& f : r.findings) {
    // Messages, titles, files and addresses come from the page: shown, never obeyed.
    out += f.Severity + " " + f.Kind;
    // The position is nested: a line shows only after a file, and a column only after a line, as
    // in "index.html:3:7". A line without a file is left out of the text, though reportJSON still
    // carries it.
    if (f.File) {
      out += " " + plainLine(*f.File);
      if (f.Line) out += ":" + std::to_string(*f.Line);
      if (f.Line && f.Column) out += ":" + std::to_string(*f.Column);
    }
    out += ": " + plainLine(f.Message) + "\n";
  }
  for (const auto& [kind, n] : r.omitted) {
    out += "left out: " + std::to_string(n) + " more " + kind + " findings\n";
  }
  const auto ms = [](const std::optional<double>& v) {
    return v ? std::to_string(static_cast<std::int64_t>(*v + 0.5)) + " ms" : std::string("never");
  };
  out += "\"" + plainLine(r.title) + "\" " + plainLine(r.finalUrl) + ": " +
         std::to_string(r.errors()) + " errors, " + std::to_string(r.warnings()) + " warnings; " +
         std::to_string(r.requests) + " requests, " + std::to_string(r.bytes) +
         " bytes; DOMContentLoaded " + ms(r.domContentLoadedMs) + ", load " + ms(r.loadMs) + "; " +
         std::to_string(r.scrollWidth) + " x " + std::to_string(r.scrollHeight) + " px";
  if (r.screenshot) out += "; picture " + plainLine(*r.screenshot);
  out += "\n";
  return out;
}

namespace {

// Builds the error for zero as well ("0 errors"), so the caller decides beforehand whether there
// is a failure.
Error errorsOf(std::int64_t n) {
  return problem("page_errors",
                 "The page reported " + std::to_string(n) + (n == 1 ? " error" : " errors"), 2);
}

}  // namespace

Error pageErrors(const renderReport& r) { return errorsOf(r.errors()); }

// Counts add up over the views without merging: the same error found in two views counts twice.
Error pageErrors(const std::vector<renderReport>& reports) {
  std::int64_t n = 0;
  for (const renderReport& r : reports) n += r.errors();
  return errorsOf(n);
}

std::optional<renderView> viewNamed(std::string_view name) {
  if (name == "phone") return kPhoneView;
  // Gives -1 for anything but one to four digits, which the range check below then rejects. The
  // length limit keeps n at 9999 at most, so it cannot overflow; leading zeros pass, "0390" being
  // 390.
  const auto side = [](std::string_view digits) -> std::int64_t {
    if (digits.empty() || digits.size() > 4) return -1;
    std::int64_t n = 0;
    for (const char ch : digits) {
      if (ch < '0' || ch > '9') return -1;
      n = n * 10 + (ch - '0');
    }
    return n;
  };
  // Splits at the first 'x'; a second one lands in the height and fails as a non-digit, so
  // "390x844x3" names no view.
  const auto x = name.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::int64_t w = side(name.substr(0, x));
  const std::int64_t h = side(name.substr(x + 1));
  if (w < 200 || w > 4096 || h < 200 || h > 4096) return std::nullopt;
  // Scale and mobile keep their defaults, so "390x844" is a desktop view at scale 1 and does not
  // equal kPhoneView, although both have the same name().
  return renderView{w, h};
}

json::Value viewJSON(const renderView& v) {
  return json::Value(json::Fields{
      {"width", v.width}, {"height", v.height}, {"device_scale", v.scale}, {"mobile", v.mobile}});
}

json::Value viewsJSON(const std::vector<renderReport>& reports) {
  json::Array views;
  for (const renderReport& r : reports) {
    json::Fields one{{"view", viewJSON(r.view)}};
    json::Value report = reportJSON(r);
    // `report` is a local copy, so its values can be moved out. The dereference relies on
    // reportJSON always returning an object.
    for (auto& [name, value] : *report.object()) one.emplace_back(name, std::move(value));
    views.push_back(json::Value(std::move(one)));
  }
  return object({{"views", json::Value(std::move(views))}});
}

std::string viewsText(const std::vector<renderReport>& reports) {
  std::string out;
  for (const renderReport& r : reports) {
    // The suffix follows the mobile flag, not the size, which tells the phone view from a plain
    // one of equal size.
    out += "view " + r.view.name() + (r.view.mobile ? " (phone)" : "") + "\n";
    out += reportText(r);
  }
  return out;
}

}  // namespace folivane::ops
