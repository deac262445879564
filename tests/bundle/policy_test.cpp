#include "bundle/policy.hpp"

#include <gtest/gtest.h>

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
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(allowedOrigin(upper));
    EXPECT_FALSE(allowedOrigin("https://sub." + origin.substr(8)));
  }
  EXPECT_FALSE(allowedOrigin(""));
}

TEST(decodePolicy, readsBothMembersAndRefusesAnythingElse) {
  auto ok = decodePolicy(R"({"content_types":{"a":"x/y"},"allowed_hosts":["https://h"],"z":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Types.at("a"), "x/y");
  EXPECT_EQ(ok->Hosts, std::vector<std::string>{"https://h"});
  const char* bad[] = {
      "",
      "[]",
      "{\"content_types\":{}}",
      "{\"allowed_hosts\":[]}",
      "{\"content_types\":[],\"allowed_hosts\":[]}",
      "{\"content_types\":{\"a\":1},\"allowed_hosts\":[]}",
      "{\"content_types\":{},\"allowed_hosts\":[1]}",
      "{\"content_types\":{},\"allowed_hosts\":[]",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodePolicy(text));
  }
}

}  // namespace
}  // namespace folivane::bundle
