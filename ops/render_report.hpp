#pragma once
// The report of one render: what the page did (its findings, each kind's first ones and the
// count of the rest) and what it is (title, address, timings, counts, size, picture), as one
// JSON object or as lines of text, and the failure of a page with errors.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "ops/findings.hpp"

namespace folivane::ops {

struct renderReport {
  std::string url;       // the URL opened
  std::string finalUrl;  // where the page ended up
  std::string title;
  std::optional<double> domContentLoadedMs;
  std::optional<double> loadMs;
  std::int64_t requests = 0;  // made by the page (its own favicon request not counted)
  std::int64_t bytes = 0;     // received, as sent on the wire
  std::int64_t scrollWidth = 0;
  std::int64_t scrollHeight = 0;
  std::vector<finding> findings;
  std::map<std::string, std::int64_t, std::less<>> omitted;  // kind -> findings not kept
  std::optional<std::string> screenshot;                     // the file written
  std::string picture;                                       // inlinePicture: the PNG, base64
  std::int64_t pictureWidth = 0;
  std::int64_t pictureHeight = 0;

  std::int64_t errors() const;
  std::int64_t warnings() const;
};

// The report as one object: url, final_url, title, timings, counts, scroll, findings, omitted
// (kind -> findings left out), screenshot (null when none).
json::Value reportJSON(const renderReport& report);

// One line per finding ("error csp index.html:3: ...") and a summary line.
std::string reportText(const renderReport& report);

// The failure of a render whose page has findings that are errors: "page_errors" (2).
Error pageErrors(const renderReport& report);

}  // namespace folivane::ops
