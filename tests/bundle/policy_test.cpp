/*
 * Checks the serving policy at three points: lookups against the built-in data, decoding of a
 * policy from JSON, and the content security policy string made from it. Tests that go through
 * servingPolicy() pin the built-in data itself, including its sizes, so they change together with
 * that data. The decoding tests use small literal policies instead, and pass the decoded result on
 * to sandboxPolicy where the joined text matters.
 */
#include "bundle/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace folivane::bundle {
namespace {

TEST(contentType, exactLookupOfLowerCaseExtensions) {
  const struct {
    const char* extension;
    const char* type;
  } cases[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"vtt", "text/vtt; charset=utf-8"},
      {"HTML", ""},
      {"Css", ""},
      {"", ""},
      {"zip", ""},
      {"exe", ""},
      {"php", ""},
      {"gz", ""},
      {"tar", ""},
      {"htmlx", ""},
      {"tml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(contentType(c.extension), c.type);
  }
  // The cases above are only a sample, so the total is pinned as well: adding or removing a
  // built-in type fails here until the count is updated.
  EXPECT_EQ(servingPolicy().Types.size(), 31u);
}

TEST(allowedOrigin, onlyExactListedOrigins) {
  const auto& hosts = servingPolicy().Hosts;
  ASSERT_EQ(hosts.size(), 6u);
  for (const std::string& origin : hosts) {
    SCOPED_TRACE(origin);
    ASSERT_EQ(origin.rfind("https://", 0), 0u);
    EXPECT_TRUE(allowedOrigin(origin));
    EXPECT_FALSE(allowedOrigin(origin + ":443"));
    EXPECT_FALSE(allowedOrigin(origin + "/"));
    EXPECT_FALSE(allowedOrigin(origin + "?v=1"));
    EXPECT_FALSE(allowedOrigin("http://" + origin.substr(8)));
    std::string upper = origin;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(allowedOrigin(upper));
    EXPECT_FALSE(allowedOrigin("https://sub." + origin.substr(8)));
  }
  EXPECT_FALSE(allowedOrigin(""));
}

TEST(decodePolicy, readsBothMembersAndRefusesAnythingElse) {
  // The extra member "z" shows that unknown members do not make decoding fail.
  auto ok = decodePolicy(R"({"content_types":{"a":"x/y"},"allowed_hosts":["https://h"],"z":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Types.at("a"), "x/y");
  EXPECT_EQ(ok->Hosts, std::vector<std::string>{"https://h"});
  // Both members are required and must have the right kinds, down to their elements. The security
  // policy may be left out, but when present it must be an array of strings. The last text lacks
  // its closing brace.
  const char* bad[] = {
      "",
      "[]",
      "{\"content_types\":{}}",
      "{\"allowed_hosts\":[]}",
      "{\"content_types\":[],\"allowed_hosts\":[]}",
      "{\"content_types\":{\"a\":1},\"allowed_hosts\":[]}",
      "{\"content_types\":{},\"allowed_hosts\":[],\"content_security_policy\":\"x\"}",
      "{\"content_types\":{},\"allowed_hosts\":[],\"content_security_policy\":[1]}",
      "{\"content_types\":{},\"allowed_hosts\":[1]}",
      "{\"content_types\":{},\"allowed_hosts\":[]",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodePolicy(text));
  }
}

TEST(sandboxPolicy, joinsDirectivesWithTheOriginsInPlace) {
  auto p = decodePolicy(R"({"content_types":{},"allowed_hosts":["https://a","https://b"],
      "content_security_policy":["sandbox allow-scripts","img-src 'self' {allowed_hosts}",
                                 "x {allowed_hosts} y {allowed_hosts}"]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(sandboxPolicy(*p),
            "sandbox allow-scripts; img-src 'self' https://a https://b; "
            "x https://a https://b y https://a https://b");
  // The optional second argument only adds one more directive at the end, joined with the same
  // separator.
  EXPECT_EQ(sandboxPolicy(*p, "/r"), sandboxPolicy(*p) + "; report-uri /r");
}

// What a served page may do follows from the built-in text: only the bundle and the allowed
// origins, no other network calls, forms, frames or objects, plain http upgraded.
TEST(sandboxPolicy, builtInSandboxBlocksWhatPagesAreWarnedAbout) {
  const std::string csp = sandboxPolicy(servingPolicy());
  std::vector<std::string> directives;
  // Splits at "; " and keeps the last piece: for "a; b" the first round takes "a" and moves to 3,
  // the second finds no separator, so std::min clamps to the size 4, takes "b" and moves to 6,
  // which ends the loop.
  for (std::size_t start = 0; start <= csp.size();) {
    const std::size_t end = std::min(csp.find("; ", start), csp.size());
    directives.push_back(csp.substr(start, end - start));
    start = end + 2;
  }
  std::string hosts;
  // Each origin brings its own leading space, so the list can be appended straight to a directive.
  for (const std::string& h : servingPolicy().Hosts) hosts += " " + h;
  const std::string expected[] = {
      "default-src 'self'",
      "connect-src 'self'",
      "form-action 'none'",
      "frame-src 'none'",
      "object-src 'none'",
      "upgrade-insecure-requests",
      "script-src 'self' 'unsafe-inline'" + hosts,
      "img-src 'self' data: blob:" + hosts,
  };
  // Whole directives are compared, so an additional source in one of them fails as surely as a
  // missing one.
  for (const std::string& d : expected) {
    SCOPED_TRACE(d);
    EXPECT_NE(std::find(directives.begin(), directives.end(), d), directives.end());
  }
  ASSERT_FALSE(directives.empty());
  EXPECT_EQ(directives.front().rfind("sandbox allow-scripts", 0), 0u);
  EXPECT_EQ(csp.find("{allowed_hosts}"), std::string::npos);
  EXPECT_EQ(csp.find("allow-same-origin"), std::string::npos);
}

}  // namespace
}  // namespace folivane::bundle
