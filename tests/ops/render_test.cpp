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

}  // namespace
}  // namespace folivane::ops
