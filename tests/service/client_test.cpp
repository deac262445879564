/*
 * Checks what the service client settles before a request is sent: whether libcurl can be used,
 * whether the configured address is acceptable, and how queries and percent escapes are
 * translated. The library probe and the client constructor report failure as error values, whose
 * codes and texts are compared here because users see them. None of these cases needs a server.
 */
#include "service/client.hpp"

#include <gtest/gtest.h>

#include "service/http.hpp"
#include "service/url.hpp"

namespace folivane::service {
namespace {

TEST(libcurl, aLibraryThatCannotBeUsedIsNamedWithTheReason) {
  // Not there at all: the loader's own reason, which names the file it looked for.
  const Status absent = http::probeLibrary("libfolivane-absent.so.1");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), "request");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // loader's own wording after the file name is left open.
  EXPECT_EQ(absent.error().text().rfind("Cannot construct request: cannot use libcurl.so.4 (Debian "
                                        "package libcurl4): libfolivane-absent.so.1",
                                        0),
            0u)
      << absent.error().text();
  // Loadable, but not libcurl: the first missing entry point.
  const Status other = http::probeLibrary("libm.so.6");
  // The maths library loads without trouble, so the failure has to come from looking up
  // curl_global_init.
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().text(),
      "Cannot construct request: cannot use libcurl.so.4 (Debian package libcurl4): it has no "
      "curl_global_init");
  // The real one passes.
  EXPECT_TRUE(http::probeLibrary("libcurl.so.4"));
}

TEST(newClient, acceptsOnlyAnOrigin) {
  constexpr const char* kOrigin =
      "API URL must be an HTTPS origin without credentials, path, query, or fragment";
  constexpr const char* kHttps = "HTTP is allowed only for loopback development; use HTTPS";
  const struct {
    const char* url;
    const char* message;  // nullptr: accepted
    const char* stored;
  } cases[] = {
      {"https://folivane.example", nullptr, "https://folivane.example"},
      {"https://folivane.example/", nullptr, "https://folivane.example"},
      {"HTTPS://Folivane.Example:8443", nullptr, "HTTPS://Folivane.Example:8443"},
      {"http://localhost", nullptr, "http://localhost"},
      {"http://localhost:8080/", nullptr, "http://localhost:8080"},
      {"http://127.0.0.1:9", nullptr, "http://127.0.0.1:9"},
      {"http://127.255.0.1", nullptr, "http://127.255.0.1"},
      {"http://[::1]:8080", nullptr, "http://[::1]:8080"},
      {"https://x.example//", kOrigin, nullptr},
      {"https://x.example/api", kOrigin, nullptr},
      {"https://user:pw@x.example", kOrigin, nullptr},
      {"https://x.example?x=1", kOrigin, nullptr},
      {"https://x.example?", kOrigin, nullptr},
      {"https://x.example#frag", kOrigin, nullptr},
      {"https://", kOrigin, nullptr},
      {"", kOrigin, nullptr},
      {"folivane.example", kOrigin, nullptr},
      {"https://x.example:port", kOrigin, nullptr},
      {"https://x .example", kOrigin, nullptr},
      {"http://LOCALHOST", kHttps, nullptr},
      {"http://folivane.example", kHttps, nullptr},
      {"http://128.0.0.1", kHttps, nullptr},
      {"http://[::2]", kHttps, nullptr},
      {"ftp://x.example", kHttps, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto made = newClient(c.url, "key");
    if (!c.message) {
      ASSERT_TRUE(made);
      EXPECT_EQ(made->cfg.URL, c.stored);
      EXPECT_EQ(made->cfg.Key, "key");
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().code(), "api_url");
      EXPECT_EQ(made.error().text(), c.message);
      // Both messages share the code api_url and exit status 2.
      EXPECT_EQ(made.error().exit(), 2);
    }
  }
}

TEST(encodeQuery, sortsKeysAndFormEncodes) {
  // No parameters means no question mark either, so the result can be appended to a path as it is.
  EXPECT_EQ(encodeQuery({}), "");
  // The keys are given out of order on purpose. A space becomes +, é becomes its two UTF-8 bytes
  // %C3%A9, and an empty value keeps its key and equals sign.
  Query q{{"limit", "10"}, {"before", "5"}, {"q", "a b&c/é"}, {"empty", ""}};
  EXPECT_EQ(encodeQuery(q), "?before=5&empty=&limit=10&q=a+b%26c%2F%C3%A9");
}

// An escape that is cut short or not hexadecimal makes the whole result absent instead of being
// copied through. Well-formed ones become bytes: %2F is a slash and %41 is A.
TEST(percentDecode, refusesMalformedEscapes) {
  EXPECT_EQ(percentDecode("a%2Fb%41"), "a/bA");
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%zz"));
}

}  // namespace
}  // namespace folivane::service
