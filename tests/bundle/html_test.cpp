/*
 * Checks which warnings the HTML analysis gives for small hand-written pages, and in which order.
 * Each page goes through analyzed, which runs the fast and the whole-page analysis, expects equal
 * results and hands the fast list on. The table tests compare that list, order and repeats
 * included, with warnings built by the small helpers. The last two tests name no expected warnings
 * and rest on the agreement of both analyses alone. The allowed host is read from the serving
 * policy at run time.
 */
#include "bundle/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bundle/policy.hpp"

namespace folivane::bundle {
namespace {

using found = std::vector<std::pair<std::string, std::string>>;

// Keeps order and repeats, so two results are equal only when they match warning for warning.
// EXPECT is used because ASSERT cannot appear in a function that returns a value.
found listed(const std::vector<issue>& issues) {
  found out;
  for (const issue& i : issues) {
    EXPECT_EQ(i.Path, std::optional<std::string>("index.html"));
    out.emplace_back(i.Code, i.Message);
  }
  return out;
}

// The warnings of the fast analysis, which must be those of the whole-page evaluation.
found analyzed(std::string_view page) {
  const found fast = listed(analyzeHTML(page));
  EXPECT_EQ(fast, listed(analyzeHTMLWholePage(page)));
  return fast;
}

// Put before a body so that missing_title stays out of the expected lists. Its length of 16 units
// is what the 4088 emoji in the title test rely on.
const std::string kTitled = "<title>T</title>";
const char* const kMissingTitle =
    "No <title> in the first 8 KB; previews and tabs will show the URL.";

std::string allowedHost() { return servingPolicy().Hosts.at(1); }

std::string asciiUpper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// The origin must be given in lower case, even where the page has capitals: X.EXAMPLE in a page is
// reported as x.example.
std::pair<std::string, std::string> external(const std::string& origin) {
  return {"external_resource",
          origin +
              " is not an allowlisted resource host; scripts, styles, images, fonts, and media "
              "from it will be blocked."};
}
// Names the full reference rather than its origin, and is expected once per occurrence.
std::pair<std::string, std::string> insecure(const std::string& ref) {
  return {"insecure_url", ref + " uses http; it will be upgraded or blocked."};
}
std::pair<std::string, std::string> protocolRelative(const std::string& ref) {
  return {"protocol_relative_url",
          "Protocol-relative URL " + ref + " will be blocked unless the host is allowlisted."};
}
// Takes the reference exactly as it stands in the page: percent escapes and character references
// are not decoded.
std::pair<std::string, std::string> rootRelative(const std::string& ref) {
  return {"root_relative_path",
          "Root-relative path " + ref + " is not served under access grants; use a relative path."};
}
// This and the next two name no address, so each is expected at most once per page, however many
// calls, forms or frames it has.
const std::pair<std::string, std::string> kNetwork{
    "external_network",
    "Network calls to other hosts are blocked; only bundled files can be fetched."};
const std::pair<std::string, std::string> kForm{
    "form",
    "<form> submissions are blocked (form-action 'none'). Handle input with script instead."};
const std::pair<std::string, std::string> kFrame{"nested_frame",
                                                 "Nested frames, objects, and embeds are blocked."};

// A title counts only if its closing tag ends within the first 8192 UTF-16 units and its text is
// neither empty nor holds a less-than sign. With the 16-unit kTitled, 8176 filler units end it at
// 8192, which passes, and 8177 end it at 8193, which does not. A filler of 8191 letters and one
// emoji already takes 8193 units.
TEST(analyzeHTML, title) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string fourThousandEmoji;
  // Each emoji is four bytes but two units, so 4096 of them fill the 8192 units exactly. The
  // shorter case keeps 4088 emoji, which is 8176 units, and leaves just enough room for the title.
  for (int i = 0; i < 4096; ++i) fourThousandEmoji += emoji;
  const struct {
    std::string name;
    std::string page;
    bool missing;
  } cases[] = {
      {"present", "<html><TITLE lang=en>Report</TITLE>", false},
      {"absent", "<html><body>x</body>", true},
      {"empty", "<title></title>", true},
      {"less-than inside", "<title>a<b</title>", true},
      {"not closed", "<title>abc", true},
      {"ends at unit 8192", std::string(8192 - kTitled.size(), 'a') + kTitled, false},
      {"ends at unit 8193", std::string(8193 - kTitled.size(), 'a') + kTitled, true},
      {"after 8192 units of surrogate pairs", fourThousandEmoji + kTitled, true},
      {"after 8176 units of surrogate pairs", fourThousandEmoji.substr(0, 4088 * 4) + kTitled,
       false},
      {"pair straddling the limit", std::string(8191, 'a') + emoji + kTitled, true},
      {"invalid bytes count one unit each", std::string(8192 - kTitled.size(), '\xFF') + kTitled,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const found got = analyzed(c.page);
    // The warning is looked for at the front only, because it comes before all others. The check
    // for an empty list must run before front().
    const bool missing = !got.empty() && got.front().first == "missing_title";
    EXPECT_EQ(missing, c.missing);
    if (missing) {
      EXPECT_EQ(got.front().second, kMissingTitle);
    }
  }
}

// Links of a and area elements are left out for href only; a src on an anchor still counts. The
// scan works on text, so a greater-than sign inside a quoted alt value ends the tag and hides the
// src behind it.
TEST(analyzeHTML, references) {
  const std::string allowed = allowedHost();
  const std::string host = allowed.substr(8);
  // Origins are compared as lower-case text that runs up to the first slash after the host begins:
  // Q.example#f/x gives q.example#f, and :443 makes another origin although it is the default port
  // of https. Two images from x.example in different letter case give one warning, while two equal
  // http references give two.
  const struct {
    std::string name;
    std::string body;
    found want;
  } cases[] = {
      {"anchor and area links are skipped",
       R"h(<a href="https://x.example/">x</a><AREA HREF='https://x.example/m'><A class=b HREF="http://x">)h",
       {}},
      {"a link element is a resource",
       R"h(<link rel=stylesheet href="https://x.example/a.css">)h",
       {external("https://x.example")}},
      {"anchor src is still a resource",
       R"h(<a src="https://x.example/">)h",
       {external("https://x.example")}},
      {"protocol-relative even for an allowed host",
       "<script src=\"//" + host + "/x.js\"></script>",
       {protocolRelative("//" + host + "/x.js")}},
      {"allowed origin, in capitals too",
       "<script src=\"" + allowed + "/a.js\"></script><img src=\"HTTPS://" + asciiUpper(host) +
           "/b\">",
       {}},
      {"a port makes another origin",
       "<img src=\"" + allowed + ":443/a.png\">",
       {external(allowed + ":443")}},
      {"origin keeps query and user information",
       R"h(<img src="https://u@X.example?q=1"><img src="https://Q.example#f/x">)h",
       {external("https://u@x.example?q=1"), external("https://q.example#f")}},
      {"one warning per unlisted origin, every insecure reference",
       R"h(<img src="https://x.example/1"><img src="https://X.EXAMPLE/2"><img src="http://y/1"><img src="http://y/1">)h",
       {external("https://x.example"), insecure("http://y/1"), insecure("http://y/1")}},
      {"relative, fragment and other schemes",
       R"h(<img src="logo.png"><link href="../x.css"><a href="#top"></a><img src="data:image/png;base64,AA"><link href="mailto:a@b"><script src="javascript:x"></script><img src="ftp://x/y">)h",
       {}},
      {"root-relative",
       R"h(<img src="/img/a.png"><img data="/a%20b&amp;c">)h",
       {rootRelative("/img/a.png"), rootRelative("/a%20b&amp;c")}},
      {"unquoted and other attributes are not references",
       R"h(<img src=/x.png srcset="/y.png 2x" data-src="/z.png" xsrc="/w.png">)h",
       {}},
      {"every listed attribute",
       R"h(<form action="/go"></form><video poster='/p.jpg' src="/v.mp4"><object data="/o">)h",
       {rootRelative("/go"), rootRelative("/p.jpg"), rootRelative("/v.mp4"), rootRelative("/o"),
        kForm, kFrame}},
      {"white space around the equals sign and before the attribute",
       "<img\nsrc = '/a.png'><img\tSRC=\"/b.png\">",
       {rootRelative("/a.png"), rootRelative("/b.png")}},
      {"a greater-than sign in a quoted value ends the tag",
       R"h(<img alt="a>b" src="http://x/y.png">)h",
       {}},
      {"style attribute urls are found by the url scan",
       R"h(<div style="background:url('http://x/bg.png')"></div><div style="background:url(bg.png)">)h",
       {insecure("http://x/bg.png")}},
      {"imports",
       R"h(<style>@import "local.css"; @import url("http://x/a.css"); @import url(//x/b.css); @import '/c.css';</style>)h",
       // The url(...) of the second import is found again by the style url scan.
       {insecure("http://x/a.css"), protocolRelative("//x/b.css"), rootRelative("/c.css"),
        insecure("http://x/a.css")}},
      {"style urls collect only absolute addresses",
       R"h(<style>a{background:url( "https://z.example/a.png")} b{background:url(/r.png)}</style>)h",
       {external("https://z.example")}},
      {"namespace names are not references",
       R"h(<link href="HTTP://WWW.W3.ORG/2000/svg"><link href="http://www.w3.org.example/x">)h",
       {insecure("http://www.w3.org.example/x")}},
      {"a tag name with digits and hyphens", R"h(<my-el2 src="/x">)h", {rootRelative("/x")}},
      {"invalid bytes do not hide a tag",
       "<img alt=\"\xFF\" src=\"/x.png\">",
       {rootRelative("/x.png")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyzed(kTitled + c.body), c.want);
  }
}

// The patterns are searched in the page's text, not in parsed script: a form inside a comment
// counts, and so does a fetch outside a script element. A fetch counts when its quoted argument
// begins with an absolute or protocol-relative address, even one on the allowed host.
TEST(analyzeHTML, networkFormsAndFrames) {
  const struct {
    std::string name;
    std::string body;
    // When several apply, the order is network, form, frame, whatever their order in the page; the
    // last case has its network calls at the end yet lists them first.
    found want;
  } cases[] = {
      {"relative fetch", R"h(<script>fetch("data.json")</script>)h", {}},
      {"fetch of an absolute address",
       "<script>fetch(\"" + allowedHost() + "/x\")</script>",
       {kNetwork}},
      {"fetch with spaces and a backtick", "<script>FETCH ( `//x/y`)</script>", {kNetwork}},
      {"fetch of plain http", "<script>fetch('http://x')</script>", {kNetwork}},
      {"fetch inside a word", "<script>refetch('//x/y')</script>", {}},
      {"XMLHttpRequest", "<script>new  XMLHttpRequest()</script>", {kNetwork}},
      {"WebSocket needs a parenthesis", "<script>new WebSocket</script>", {}},
      {"WebSocket", "<script>new WebSocket (u)</script>", {kNetwork}},
      {"sendBeacon", "<script>navigator.sendBeacon(u)</script>", {kNetwork}},
      {"EventSource", "<script>new\nEventSource(u)</script>", {kNetwork}},
      {"a form inside a comment", "<!-- <form> -->", {kForm}},
      {"FORM in capitals", "<FORM method=post>", {kForm}},
      {"formula is no form", "<formula>", {}},
      {"iframe", "<iframe>", {kFrame}},
      {"frame", "<FRAME>", {kFrame}},
      {"embed", "<embed>", {kFrame}},
      {"object", "<object/>", {kFrame}},
      {"frameset is no frame", "<frameset>", {}},
      {"once each",
       "<form></form><form></form><iframe></iframe><embed>fetch('//a') new XMLHttpRequest",
       {kNetwork, kForm, kFrame}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyzed(kTitled + c.body), c.want);
  }
}

// The order follows the kind of warning: title, attribute references, imports, style urls,
// network, form, frame. Page order counts only within a kind, so the image near the end comes
// before the import on the first line. The iframe gives two warnings, one for its src and one for
// being a frame.
TEST(analyzeHTML, warningOrder) {
  const std::string page =
      R"h(<style>@import "http://i/a.css"; x{background:url(https://s.example/b.png)}</style>)h"
      R"h(<iframe src="//f/x"></iframe><form action="/submit"></form><img src="http://t/c.png">)h"
      R"h(<script>fetch("https://n.example/")</script>)h";
  EXPECT_EQ(analyzed(page), (found{{"missing_title", kMissingTitle},
                                   protocolRelative("//f/x"),
                                   rootRelative("/submit"),
                                   insecure("http://t/c.png"),
                                   insecure("http://i/a.css"),
                                   external("https://s.example"),
                                   kNetwork,
                                   kForm,
                                   kFrame}));
}

// Pages where a literal scan with a bounded span could go wrong: letters the engine folds from
// outside ASCII, matches that overlap or hide one another, spans cut at the page's end, and
// literals without the rest of their pattern. The fast analysis must agree with the whole-page
// evaluation on each, warning for warning.
TEST(analyzeHTML, fastScanAgreesWithWholePage) {
  // Separate strings avoid a trap of hex escapes, which take every hex digit that follows: with
  // \xAA and the letters et in one literal, the e would be read as part of the number.
  const std::string longS = "\xC5\xBF";       // U+017F, a form of s
  const std::string kelvin = "\xE2\x84\xAA";  // U+212A, a form of k
  // A case passes when both analyses agree, whatever they report. The names say what a page sets
  // up, not what must be found.
  const struct {
    std::string name;
    std::string page;
  } cases[] = {
      {"folded attribute names", "<img " + longS + "rc=\"/a\"><video po" + longS + "ter='//b'>"},
      {"folded tag names", "<" + longS + "vg src=\"/a\"><b" + kelvin + "-x data=\"/b\">"},
      {"folded network names", "new XMLHttpReque" + longS + "t new Web" + longS + "oc" + kelvin +
                                   "et\t( navigator." + longS + "endBeacon new EventSource"},
      {"folded scheme in a fetch", "fetch(\"http" + longS + "://x\")"},
      {"folded scheme in a style url", "url(HTTP" + longS + "://x.example/a)"},
      {"attribute text begins with the name", "<a-src=\"/x\"><b\nsrc='/y'><i\fdata=\"/z\">"},
      {"a name glued to the one before", "<img xsrc=\"/a\" datasrc=\"/b\" src\t=\t\"/c\">"},
      {"a value holding another attribute", R"h(<img alt="x src='/hidden'" src="/shown">)h"},
      {"empty and unclosed values", R"h(<img src="" data='/a" poster="/b>)h"},
      {"quotes of both kinds", R"h(<img src='/a" data="/b'>)h"},
      {"a greater-than sign in a value", R"h(<img src="/a>b" data="/c">)h"},
      {"a tag opened inside a tag", "<p <img src=\"/a\"> <i<b src=\"/b\">"},
      {"a name without a word boundary", "<a_b src=\"/a\"><a-b_ src=\"/b\"><x- src=\"/c\">"},
      {"no closing angle bracket", "<img src=\"/a\" <form <iframe"},
      {"form and frames inside tags and comments",
       R"h(<div title="<form>"><p data-x="<embed/>"><!-- <object> --><x-iframe>)h"},
      {"frame words that are longer", "<formula><iframes><frameset><objects><embedded><frame_>"},
      {"imports in every form",
       R"h(@import url()"; @import 'a.css'; @import url(//b) @import   "/c"@import//d @importx @import
url('http://e') @import @import /f @import url("//g)")h"},
      {"an import swallowing the next", "@import a@import /b\"@import /c"},
      {"style urls in every form",
       R"h(url( 'https://a.example/x') url(httpx) URL(HTTP://B) url("//c") url(https://d.example/url(https://e.example/)h"},
      {"a style url ending the page", "url(\"https://f.example"},
      {"fetch forms",
       "fetch  (  `https://a`) refetch('//b') fetch('http:/c') _fetch('//d') fetch(//e)"},
      {"fetch at the very end", "fetch(\"//"},
      {"network words without their call",
       "new WebSocket new  XMLHttpRequest2 navigator .sendBeacon"},
      {"new at the very end", "new"},
      {"invalid bytes around references",
       "<img src=\"\xFF/x\" \xFE data=\"/\xC5\"><p src='/\xE2\x84'>"},
      {"title in capitals after invalid bytes", "\xFF<TITLE>x</TITLE>"},
      {"tags and references at the page's edges", "<a"},
      {"a lone less-than sign at the end", "x<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare page keeps a match at the very start of the input, as with the lone word new. The
    // second run moves everything 16 bytes on and puts a closing tag in front.
    analyzed(c.page);
    analyzed(kTitled + c.page);
  }
}

// One prefix repeated over a large page: every candidate place must cost a bounded amount of
// work, so that the analysis of these pages stays linear. (The benchmark times the same pages at
// full size; here they are kept small enough for the whole-page evaluation.)
TEST(analyzeHTML, repeatedPrefixesAgree) {
  const char* const prefixes[] = {
      "<",       "<a",       "<a src='",     "<a src=\"/x",    " src='",     "<form",
      "<iframe", "@import ", "@import url(", "url(",           "url(http",   "url(https://",
      "fetch(",  "fetch( '", "new ",         "new WebSocket ", "navigator.", "=\"",
      "<title>"};
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    // Whole copies are added until the page has at least 20000 bytes: a one-byte prefix stops at
    // 20000 exactly, the seven-byte title prefix after 2858 copies at 20006.
    std::string page;
    while (page.size() < 20000) page += prefix;
    analyzed(page);
  }
}

}  // namespace
}  // namespace folivane::bundle
