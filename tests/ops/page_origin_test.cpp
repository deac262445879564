/*
 * Pins down which origin a URL has, which hosts count as internal, and which document URLs may be
 * opened for a given service. The first two are checked alone, on unusual spellings of the same
 * address. The last combines scheme, host and origin in one table, where the service's own address
 * can admit a URL that would otherwise be refused. A refusal is an error value whose text names
 * the scheme and host.
 */
#include "ops/page_origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folivane::ops {
namespace {

TEST(originOf, keepsSchemeHostAndAnOtherThanDefaultPort) {
  // Port 443 disappears because it is the https default, while 8080 below stays because the http
  // default is 80. The fallback "-" turns a missing origin into a plain mismatch.
  EXPECT_EQ(originOf("HTTPS://Docs.Example.COM:443/p/x?y#z").value_or("-"),
            "https://docs.example.com");
  EXPECT_EQ(originOf("http://127.0.0.1:8080/p/").value_or("-"), "http://127.0.0.1:8080");
  EXPECT_EQ(originOf("http://[::1]:80/").value_or("-"), "http://[::1]");
  for (const char* none : {"file:///etc/passwd", "data:text/html,x", "about:blank",
                           "javascript:alert(1)", "blob:https://a/b", "not a url"}) {
    EXPECT_FALSE(originOf(none)) << none;
  }
}

TEST(isInternalHost, readsAddressesInEveryFormABrowserReads) {
  for (const char* internal :
       {"127.0.0.1",  "127.1",      "0x7f000001",        "2130706433",  "0177.0.0.1",
        "10.2.3.4",   "172.16.0.1", "172.31.255.255",    "192.168.1.1", "169.254.169.254",
        "100.64.0.1", "0.0.0.0",    "localhost",         "LOCALHOST.",  "api.localhost",
        "[::1]",      "::",         "[::ffff:10.0.0.1]", "fe80::1",     "fd00::2"}) {
    EXPECT_TRUE(isInternalHost(internal)) << internal;
  }
  for (const char* external : {"docs.example.com", "172.32.0.1", "8.8.8.8", "[2001:db8::1]",
                               "100.128.0.1", "localhost.example.com", "deadbeef.example"}) {
    EXPECT_FALSE(isInternalHost(external)) << external;
  }
}

TEST(checkDocumentURL, opensOnlyHttpsOrTheLoopbackServicesOwnOrigin) {
  struct row {
    const char* service;
    const char* url;
    bool opened;
  };
  const row rows[] = {
      {"https://api.example.com", "https://view.example.com/p/abc", true},
      {"https://api.example.com", "http://view.example.com/p/abc", false},
      {"https://api.example.com", "file:///etc/passwd", false},
      {"https://api.example.com", "data:text/html,<script>1</script>", false},
      {"https://api.example.com", "javascript:alert(1)", false},
      {"https://api.example.com", "about:blank", false},
      {"https://api.example.com", "chrome://settings", false},
      {"https://api.example.com", "blob:https://view.example.com/1", false},
      {"https://api.example.com", "https://127.0.0.1/admin", false},
      {"https://api.example.com", "https://10.0.0.8/", false},
      {"https://api.example.com", "https://user@view.example.com/", false},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/p/abc", true},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5001/admin", false},
      {"http://127.0.0.1:5000", "http://localhost:5000/p/abc", false},
      {"http://127.0.0.1:5000", "http://view.example.com/p/abc", false},
      {"http://127.0.0.1:5000", "https://view.example.com/p/abc", true},
      {"https://10.0.0.8", "https://10.0.0.8/p/abc", true},
      {"https://10.0.0.8", "https://10.0.0.9/p/abc", false},
      {"http://192.168.1.2:5000", "http://192.168.1.2:5000/p/abc", false},
  };
  for (const row& r : rows) {
    auto checked = checkDocumentURL(r.service, r.url);
    EXPECT_EQ(checked.has_value(), r.opened) << r.service << " " << r.url;
    if (!checked) {
      EXPECT_EQ(checked.error().code(), "refused_url");
      EXPECT_NE(checked.error().text().find("scheme "), std::string::npos);
    }
  }
  auto refused = checkDocumentURL("https://api.example.com", "file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("scheme file, host none"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace folivane::ops
