/*
 * Splits URLs into parts and answers small questions about them using string work alone; even the
 * address check only parses text. parseURL narrows a view step by step, cutting off fragment,
 * scheme, query, path and user info until host and port remain, and the order of those cuts
 * decides which part a delimiter belongs to. The other functions take plain text and keep no
 * state, so a caller can pass a parsed host on to isLoopbackHost or a raw fragment on to
 * percentDecode.
 */
#include "service/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace folivane::service {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  // strchr also matches the terminating NUL of its list, so '\0' has to be excluded separately.
  return std::strchr("-._~%!$&'()*+,;=", c) != nullptr && c != '\0';
}

}  // namespace

std::optional<urlParts> parseURL(std::string_view url) {
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F) return std::nullopt;  // spaces and control characters
  }
  urlParts u;
  // Fragment and query are split off first, as every URL parser does.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    // Cutting here first keeps a '?' inside the fragment from starting a query: "a:b#c?d" has the
    // fragment "c?d" and no query.
    u.hasFragment = true;
    u.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  // Scheme.
  std::size_t i = 0;
  if (url.empty() || !isAlpha(url[0])) return std::nullopt;
  while (i < url.size() &&
         (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  u.scheme = asciiLower(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A URL such as "mailto:x" parses too, with an empty host, so callers that need a host must look
  // at hasAuthority.
  if (!startsWith(rest, "//")) {
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  u.hasAuthority = true;
  // The last '@' ends the user info, so "a@b@h" has host "h". Only its presence is recorded;
  // hostPort leaves it out.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  u.hostPort = std::string(authority);
  std::string_view port;
  if (startsWith(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    for (const char c : u.host) {
      if (!(isDigit(c) || isAlpha(c) || c == ':' || c == '.' || c == '%')) return std::nullopt;
    }
  } else {
    // An IPv6 address without brackets fails: "::1" splits at its last colon, leaving the host
    // ":", which validHostChar refuses.
    const auto colon = authority.rfind(':');
    std::string_view host = authority;
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (const char c : host) {
      if (!validHostChar(c)) return std::nullopt;
    }
    u.host = std::string(host);
  }
  // An empty port passes, so "h:" is accepted like "h", though hostPort keeps the colon.
  for (const char c : port) {
    if (!isDigit(c)) return std::nullopt;
  }
  return u;
}

// A '+' stays as it is, so this does not undo the "+" queryEscape writes for a space.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]);
    const int lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6, kLoop, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
  }
  return false;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Unsigned, so that the shift below yields an index from 0 to 15 for bytes above 0x7F as well.
    const auto c = static_cast<unsigned char>(ch);
    if (isAlpha(ch) || isDigit(ch) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string withoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "[redacted]" + std::string(url.substr(start + at));
}

}  // namespace folivane::service
