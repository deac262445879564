#pragma once
// The report of one render: what the page did (its findings, each kind's first ones and the
// count of the rest) and what it is (title, address, timings, counts, size, picture), as one
// JSON object or as lines of text, and the failure of a page with errors.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "ops/findings.hpp"

namespace folivane::ops {

// One view a page is rendered in: its size in CSS pixels, the device's pixels per CSS pixel,
// and whether it is a phone's (mobile user agent, touch).
struct renderView {
  std::int64_t width = 1280;
  std::int64_t height = 800;
  double scale = 1.0;
  bool mobile = false;

  // "390x844": the view's name in file names and reports.
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
  bool operator==(const renderView&) const = default;
};

// The common phone view: 390 x 844 at three device pixels to the CSS pixel.
inline constexpr renderView kPhoneView{390, 844, 3.0, true};

// A view as it is named: "phone", or "WIDTHxHEIGHT" with each from 200 to 4096 (plain digits);
// nothing for any other text.
std::optional<renderView> viewNamed(std::string_view name);

struct renderReport {
  renderView view;       // the view the page was shown in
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

// The view as an object: width, height, device_scale, mobile.
json::Value viewJSON(const renderView& view);

// The reports of several views: {"views": [{"view": ..., then reportJSON's members}, ...]}.
json::Value viewsJSON(const std::vector<renderReport>& reports);

// Each view's lines after a line naming it ("view 390x844 (phone)").
std::string viewsText(const std::vector<renderReport>& reports);

// Every view's findings that are errors, together: "page_errors" (2).
Error pageErrors(const std::vector<renderReport>& reports);

// The failure of a render whose page has findings that are errors: "page_errors" (2).
Error pageErrors(const renderReport& report);

}  // namespace folivane::ops
