/*
 * Reduces URLs to comparable origins and decides whether a document's address may be opened.
 * checkDocumentURL computes the origins of the document and of the service with originOf, then
 * applies its rules on scheme, user name and host, where isInternalHost matters only if the two
 * origins differ. Hosts are judged by their spelling alone, with no name lookup. No state is kept
 * between calls.
 */
#include "ops/page_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "base/text.hpp"
#include "service/url.hpp"

namespace folivane::ops {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool internalV4(const std::array<unsigned char, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 ||  // this network, private, loopback
         (a[0] == 100 && (a[1] & 0xC0) == 64) ||    // shared (carrier-grade NAT)
         (a[0] == 169 && a[1] == 254) ||            // link-local
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||    // private
         (a[0] == 192 && a[1] == 168) ||            // private
         a[0] >= 224;                               // multicast, reserved, broadcast
}

}  // namespace

std::optional<std::string> originOf(std::string_view url) {
  auto parts = service::parseURL(url);
  if (!parts || !parts->hasAuthority || parts->host.empty()) return std::nullopt;
  std::string scheme = lower(parts->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    return std::nullopt;
  }
  std::string hostPort = lower(parts->hostPort);
  // User info is no part of an origin, so two URLs that differ only in it compare equal here.
  if (const auto at = hostPort.rfind('@'); at != std::string::npos) hostPort.erase(0, at + 1);
  const bool secure = scheme == "https" || scheme == "wss";
  const std::string_view defaultPort = secure ? ":443" : ":80";
  // The colon belongs to the compared suffix, so "host:8080" keeps its port under http. Port 80
  // under https stays too, as only the scheme's own default is dropped.
  if (hostPort.size() > defaultPort.size() &&
      std::string_view(hostPort).substr(hostPort.size() - defaultPort.size()) == defaultPort) {
    hostPort.resize(hostPort.size() - defaultPort.size());
  }
  return scheme + "://" + hostPort;
}

bool isInternalHost(std::string_view hostIn) {
  std::string host = lower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();  // "localhost." is localhost
  if (host == "localhost" ||
      (host.size() > 10 && std::string_view(host).substr(host.size() - 10) == ".localhost")) {
    return true;
  }
  // inet_aton reads the forms a browser reads as an address: "127.1", "0x7f.1", "2130706433".
  in_addr v4{};
  // The character filter keeps out whitespace, after which some inet_aton implementations ignore
  // trailing text. A name such as "abc.de" passes the filter, fails inet_aton and falls through.
  if (host.find_first_not_of("0123456789abcdefx.") == std::string::npos &&
      ::inet_aton(host.c_str(), &v4) != 0) {
    std::array<unsigned char, 4> a{};
    // s_addr is in network byte order, so a plain copy puts the first octet at a[0] on any
    // machine.
    std::memcpy(a.data(), &v4.s_addr, 4);
    return internalV4(a);
  }
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    static const unsigned char kZero[10] = {};
    if (std::memcmp(v6.data(), kZero, 10) == 0 &&
        ((v6[10] == 0xFF && v6[11] == 0xFF) || (v6[10] == 0 && v6[11] == 0))) {
      // ::, ::1, and IPv4 addresses mapped or embedded
      const std::array<unsigned char, 4> a{v6[12], v6[13], v6[14], v6[15]};
      return v6[10] == 0 ? true : internalV4(a);
    }
    return (v6[0] & 0xFE) == 0xFC ||                     // unique local
           (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) ||  // link-local
           v6[0] == 0xFF;                                // multicast
  }
  return false;
}

Result<std::string> checkDocumentURL(std::string_view serviceURL, std::string_view url) {
  const auto refused = [&url](std::string_view why) -> Error {
    auto parts = service::parseURL(url);
    const std::string scheme = parts ? lower(parts->scheme) : std::string("none");
    const std::string host = parts && !parts->host.empty() ? parts->host : std::string("none");
    return problem("refused_url",
                   "The service's preview answer names an address that is not opened (scheme " +
                       plainLine(excerpt(scheme, 40)) + ", host " + plainLine(excerpt(host, 200)) +
                       "): " + std::string(why),
                   1);
  };
  auto parts = service::parseURL(url);
  const auto origin = originOf(url);
  const auto own = originOf(serviceURL);
  auto service = service::parseURL(serviceURL);
  // Must come before the dereferences below. originOf also accepts ws and wss, which the scheme
  // test then refuses.
  if (!parts || !origin || !own || !service) return refused("only https addresses are opened");
  const std::string scheme = lower(parts->scheme);
  const bool ownOrigin = *origin == *own;
  if (scheme == "http") {
    const bool standIn = lower(service->scheme) == "http" && service::isLoopbackHost(service->host);
    if (!standIn || !ownOrigin) return refused("only https addresses are opened");
  } else if (scheme != "https") {
    return refused("only https addresses are opened");
  }
  // Needs its own test because the origin comparison has already discarded the user name.
  if (parts->hasUserInfo) return refused("an address with a user name is not opened");
  if (isInternalHost(parts->host) && !ownOrigin) {
    return refused(
        "a loopback, private or link-local address is opened only when it is the "
        "service's own");
  }
  return *origin;
}

}  // namespace folivane::ops
