/*
 * Covers both ends of the preview's reporting: parseViolations turns a browser's
 * Content-Security-Policy report into violations, and line writes a violation, a missing file or a
 * bundle warning as one line of text or JSON. Served addresses are shortened to paths within the
 * bundle on the way in. Characters that could steer a terminal are replaced on the way out in the
 * text form. Both tests are tables with one expected result per row.
 */
#include "preview/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folivane::preview {
namespace {

// The prefix removed from addresses in a report: kBase followed by js/app.js is named js/app.js,
// and kBase alone is index.html.
constexpr const char* kBase = "http://127.0.0.1:9/t/";

TEST(parseViolations, readsBothReportFormsAndNamesFilesByServedPath) {
  // The source file is preferred, and the document's address stands in when there is none, as in
  // the first row. An address outside kBase is kept whole. A line number given as the string "7"
  // is not read, and violated-directive is used when effective-directive is absent. The
  // deprecation entry adds nothing, so its array still yields one violation.
  const struct {
    const char* body;
    const char* directive;  // nullptr: no violation
    const char* blocked;
    const char* file;  // nullptr: none
    long line;         // 0: none
  } cases[] = {
      {R"({"csp-report":{"document-uri":"http://127.0.0.1:9/t/","violated-directive":"script-src-elem",
          "effective-directive":"script-src-elem","blocked-uri":"https://cdn.example.invalid/x.js"}})",
       "script-src-elem", "https://cdn.example.invalid/x.js", "index.html", 0},
      {R"({"csp-report":{"document-uri":"http://127.0.0.1:9/t/index.html","effective-directive":"connect-src",
          "blocked-uri":"https://api.example.invalid/d","source-file":"http://127.0.0.1:9/t/js/app.js",
          "line-number":3}})",
       "connect-src", "https://api.example.invalid/d", "js/app.js", 3},
      {R"({"csp-report":{"violated-directive":"form-action","blocked-uri":"https://f.example.invalid/",
          "source-file":"https://elsewhere.example.invalid/x.js","line-number":"7"}})",
       "form-action", "https://f.example.invalid/", "https://elsewhere.example.invalid/x.js", 0},
      {R"([{"type":"csp-violation","body":{"effectiveDirective":"img-src","blockedURL":"https://i.example.invalid/p.png",
          "sourceFile":"http://127.0.0.1:9/t/a.js","lineNumber":12}},{"type":"deprecation","body":{}}])",
       "img-src", "https://i.example.invalid/p.png", "a.js", 12},
      {R"({"csp-report":{}})", nullptr, nullptr, nullptr, 0},
      {R"({"other":1})", nullptr, nullptr, nullptr, 0},
      {"not json", nullptr, nullptr, nullptr, 0},
      {"", nullptr, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto found = parseViolations(c.body, kBase);
    // Rows without a violation end here, before their null pointers could be compared with
    // strings.
    if (c.directive == nullptr) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].directive, c.directive);
    EXPECT_EQ(found[0].blocked, c.blocked);
    // Absent values are mapped to a marker on both sides, because a null C string cannot be
    // compared with a std::string.
    EXPECT_EQ(found[0].file.value_or("(none)"), c.file ? c.file : "(none)");
    EXPECT_EQ(found[0].line.value_or(0), c.line);
  }
}

TEST(line, textAndJsonFormsOfEveryReport) {
  const violation withLine{"connect-src", "https://a.example.invalid/", "app.js", 3};
  // Without a file, the text form drops the parentheses altogether, while the JSON form keeps both
  // members as null.
  const violation bare{"script-src-elem", "https://b.example.invalid/x.js", std::nullopt,
                       std::nullopt};
  const missing hinted{"photo.png", "Photo.png is served; the name differs only in letter case."};
  const missing plain{"gone.png", std::nullopt};
  const bundle::issue warning{"form", "index.html", "<form> submissions are blocked."};
  // The bytes EF BF BD are U+FFFD, which replaces each unwanted character once, however many bytes
  // it had: the two bytes C2 9B become a single one. Only the escape character itself is replaced,
  // so the harmless [31m after it stays visible. Some literals are split after a hex escape
  // because a following hex digit, such as the b of the second line, would otherwise be read as
  // part of it.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {line(withLine, false), "blocked connect-src https://a.example.invalid/ (app.js:3)\n"},
      {line(bare, false), "blocked script-src-elem https://b.example.invalid/x.js\n"},
      {line(hinted, false),
       "missing photo.png: Photo.png is served; the name differs only in letter case.\n"},
      {line(plain, false), "missing gone.png\n"},
      {line(missing{"a\nb\x1b[31m", std::nullopt}, false),
       "missing a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD[31m\n"},
      // C1 controls (CSI) and bidirectional overrides from a foreign page's request.
      {line(missing{"x\xC2\x9B"
                    "31m\xE2\x80\xAEgnp.exe",
                    "\xE2\x81\xA6hint\xE2\x81\xA9"},
            false),
       "missing x\xEF\xBF\xBD"
       "31m\xEF\xBF\xBDgnp.exe: \xEF\xBF\xBDhint\xEF\xBF\xBD\n"},
      {line(violation{"img-src", "https://e.invalid/\xC2\x85\xE2\x80\xAA", "f\xC2\x80.js", 1},
            false),
       "blocked img-src https://e.invalid/\xEF\xBF\xBD\xEF\xBF\xBD (f\xEF\xBF\xBD.js:1)\n"},
      {line(warning, false), "warning form index.html: <form> submissions are blocked.\n"},
      {line(bundle::issue{"too_many_files", std::nullopt, "Too many."}, false),
       "warning too_many_files: Too many.\n"},
      {line(withLine, true),
       R"({"kind":"violation","directive":"connect-src","blocked":"https://a.example.invalid/","file":"app.js","line":3})"
       "\n"},
      {line(bare, true),
       R"({"kind":"violation","directive":"script-src-elem","blocked":"https://b.example.invalid/x.js","file":null,"line":null})"
       "\n"},
      {line(plain, true), R"({"kind":"missing","path":"gone.png","hint":null})"
                          "\n"},
      {line(warning, true),
       R"({"warning":{"code":"form","path":"index.html","message":"\u003cform\u003e submissions are blocked."}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace folivane::preview
