#include "bundle/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bundle/policy.hpp"

namespace folivane::bundle {
namespace {

using found = std::vector<std::pair<std::string, std::string>>;

found analyzed(std::string_view page) {
  found out;
  for (const issue& i : analyzeHTML(page)) {
    EXPECT_EQ(i.Path, std::optional<std::string>("index.html"));
    out.emplace_back(i.Code, i.Message);
  }
  return out;
}

const std::string kTitled = "<title>T</title>";
const char* const kMissingTitle = "No <title> in the first 8 KB; previews and tabs will show the URL.";

std::string allowedHost() { return servingPolicy().Hosts.at(1); }

std::string asciiUpper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

std::pair<std::string, std::string> external(const std::string& origin) {
  return {"external_resource",
          origin + " is not an allowlisted resource host; scripts, styles, images, fonts, and media "
                   "from it will be blocked."};
}
std::pair<std::string, std::string> insecure(const std::string& ref) {
  return {"insecure_url", ref + " uses http; it will be upgraded or blocked."};
}
std::pair<std::string, std::string> protocolRelative(const std::string& ref) {
  return {"protocol_relative_url",
          "Protocol-relative URL " + ref + " will be blocked unless the host is allowlisted."};
}
std::pair<std::string, std::string> rootRelative(const std::string& ref) {
  return {"root_relative_path",
          "Root-relative path " + ref + " is not served under access grants; use a relative path."};
}
const std::pair<std::string, std::string> kNetwork{
    "external_network", "Network calls to other hosts are blocked; only bundled files can be fetched."};
const std::pair<std::string, std::string> kForm{
    "form", "<form> submissions are blocked (form-action 'none'). Handle input with script instead."};
const std::pair<std::string, std::string> kFrame{"nested_frame",
                                                 "Nested frames, objects, and embeds are blocked."};

TEST(analyzeHTML, title) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string fourThousandEmoji;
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
      {"after 8176 units of surrogate pairs",
       fourThousandEmoji.substr(0, 4088 * 4) + kTitled, false},
      {"pair straddling the limit", std::string(8191, 'a') + emoji + kTitled, true},
      {"invalid bytes count one unit each", std::string(8192 - kTitled.size(), '\xFF') + kTitled,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const found got = analyzed(c.page);
    const bool missing = !got.empty() && got.front().first == "missing_title";
    EXPECT_EQ(missing, c.missing);
    if (missing) {
      EXPECT_EQ(got.front().second, kMissingTitle);
    }
  }
}

TEST(analyzeHTML, references) {
  const std::string allowed = allowedHost();
  const std::string host = allowed.substr(8);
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
      {"anchor src is still a resource", R"h(<a src="https://x.example/">)h", {external("https://x.example")}},
      {"protocol-relative even for an allowed host",
       "<script src=\"//" + host + "/x.js\"></script>",
       {protocolRelative("//" + host + "/x.js")}},
      {"allowed origin, in capitals too",
       "<script src=\"" + allowed + "/a.js\"></script><img src=\"HTTPS://" + asciiUpper(host) + "/b\">",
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
       {rootRelative("/go"), rootRelative("/p.jpg"), rootRelative("/v.mp4"), rootRelative("/o"), kForm,
        kFrame}},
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
      {"invalid bytes do not hide a tag", "<img alt=\"\xFF\" src=\"/x.png\">", {rootRelative("/x.png")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyzed(kTitled + c.body), c.want);
  }
}

TEST(analyzeHTML, networkFormsAndFrames) {
  const struct {
    std::string name;
    std::string body;
    found want;
  } cases[] = {
      {"relative fetch", R"h(<script>fetch("data.json")</script>)h", {}},
      {"fetch of an absolute address", "<script>fetch(\"" + allowedHost() + "/x\")</script>", {kNetwork}},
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

TEST(analyzeHTML, warningOrder) {
  const std::string page =
      R"h(<style>@import "http://i/a.css"; x{background:url(https://s.example/b.png)}</style>)h"
      R"h(<iframe src="//f/x"></iframe><form action="/submit"></form><img src="http://t/c.png">)h"
      R"h(<script>fetch("https://n.example/")</script>)h";
  EXPECT_EQ(analyzed(page),
            (found{{"missing_title", kMissingTitle}, protocolRelative("//f/x"), rootRelative("/submit"),
                   insecure("http://t/c.png"), insecure("http://i/a.css"),
                   external("https://s.example"), kNetwork, kForm, kFrame}));
}

}  // namespace
}  // namespace folivane::bundle
