#pragma once
// A small RFC 3986 splitter for the origin checks the client makes before any request
// (service URL, setup link, catalogue asset). It does not touch the network or libcurl.

#include <optional>
#include <string>
#include <string_view>

namespace folivane::service {

struct urlParts {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string host;      // as written; IPv6 without its brackets
  std::string hostPort;  // host and port exactly as written ("[::1]:8080")
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;  // raw, still percent-encoded
};

// Splits an absolute URL; nothing when it does not parse (no scheme, a bad port, spaces or
// control characters, a malformed host).
std::optional<urlParts> parseURL(std::string_view url);

// Percent-decodes a text; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s);

// True for "localhost" (lower case only) and addresses in 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// Form encoding of one query key or value: space as "+", unreserved bytes kept.
std::string queryEscape(std::string_view s);

// A URL (or a proxy setting, with or without a scheme) as it may be shown: any user name and
// password before the host are replaced by "[redacted]".
std::string withoutUserInfo(std::string_view url);

}  // namespace folivane::service
