#include "ops/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace folivane::ops {
namespace {

// What the page says reaches a terminal as text: an escape sequence, a C1 control, a line break
// or a direction override in a console message, a title or a file name is shown, never obeyed.
TEST(reportText, showsThePagesWordsWithoutObeyingThem) {
  renderReport r;
  r.title =
      "Report \xe2\x80\xae"
      "evil";  // U+202E
  r.finalUrl = "http://127.0.0.1:1/p/\x1b]0;owned\x07";
  r.findings.push_back({"console", "error",
                        "red \x1b[31mtext\nsecond line \xc2\x9b"
                        "2J",  // CSI
                        std::string("app\x1b[2K.js"), 4});
  const std::string text = reportText(r);

  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // one finding, the summary
  for (const char* banned : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(text.find(banned), std::string::npos) << text;
  }
  EXPECT_NE(text.find("error console app\xef\xbf\xbd[2K.js:4: red \xef\xbf\xbd[31mtext"),
            std::string::npos)
      << text;
}

// Views as the command line and the tool name them; anything else is no view.
TEST(viewNamed, readsPhoneAndSizesWithinBounds) {
  EXPECT_EQ(viewNamed("phone"), kPhoneView);
  EXPECT_EQ(viewNamed("390x844"), (renderView{390, 844}));
  EXPECT_EQ(viewNamed("4096x200"), (renderView{4096, 200}));
  for (const char* bad : {"", "x", "390", "390x", "x844", "199x800", "390x4097", "+390x844",
                          "390x-844", "390X844", "0390x0844x", "390 x844", "Phone", "12345x800"}) {
    EXPECT_FALSE(viewNamed(bad)) << bad;
  }
}

// Several views: each picture's name carries its view, beside the asked one.
TEST(pictureFileFor, namesEachViewsPicture) {
  const renderView phone = kPhoneView;
  EXPECT_EQ(pictureFileFor("page.png", phone), "page-390x844.png");
  EXPECT_EQ(pictureFileFor("out/shots/page.png", renderView{1280, 800}),
            "out/shots/page-1280x800.png");
  EXPECT_EQ(pictureFileFor("out.d/page", phone), "out.d/page-390x844");
  EXPECT_EQ(pictureFileFor(".png", phone), ".png-390x844");
}

// The reports of several views: each names its view, in JSON and in text, and the errors of
// all count together.
TEST(viewsJSON, namesEachViewBeforeItsReport) {
  renderReport desktop;
  desktop.title = "T";
  renderReport phone;
  phone.view = kPhoneView;
  phone.findings.push_back(
      {"sideways", "warning", "wide", std::string("index.html"), std::nullopt});
  phone.findings.push_back({"console", "error", "no", std::string("app.js"), 2});
  const auto both = json::parse(json::compact(viewsJSON({desktop, phone})));
  ASSERT_TRUE(both);
  const json::Array& views = *at(*both, "views").array();
  ASSERT_EQ(views.size(), 2U);
  EXPECT_EQ(json::compact(at(views[1], "view")),
            R"({"device_scale":3,"height":844,"mobile":true,"width":390})");
  EXPECT_EQ(text(at(views[0], "title")), "T");
  EXPECT_EQ(at(views[1], "findings").array()->size(), 2U);
  const std::string lines = viewsText({desktop, phone});
  EXPECT_EQ(lines.find("view 1280x800\n"), 0U) << lines;
  EXPECT_NE(lines.find("view 390x844 (phone)\nwarning sideways index.html: wide\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(pageErrors({desktop, phone, phone}).text(), "The page reported 2 errors");
}

}  // namespace
}  // namespace folivane::ops
