#pragma once
// The serving policy built into the program: which file extensions the service serves (and as
// which content type), from which external origins a published page may load resources, and the
// sandbox (Content-Security-Policy directives) a served page runs under.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace folivane::bundle {

struct policy {
  std::map<std::string, std::string, std::less<>> Types;  // extension (lower case) -> content type
  std::vector<std::string> Hosts;                         // allowed origins, in their given order
  // The sandbox's directives, in order; "{allowed_hosts}" inside one stands for the origins.
  std::vector<std::string> Sandbox;
  // The headers every served document carries besides its type and the sandbox, in order. A
  // served file also answers single byte ranges ("Accept-Ranges: bytes") and is looked up by
  // the NFC form of its path, as the service does.
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Decodes a policy text: an object whose "content_types" is an object of texts, whose
// "allowed_hosts" is a list of texts and whose optional "content_security_policy" is a list of
// texts and whose optional "document_headers" is a list of [name, value] pairs of texts; other
// members are ignored. Error: a plain failure.
Result<policy> decodePolicy(std::string_view text);

// The built-in policy, decoded once on first use from any thread. A built-in text that does not
// decode is a fault of the build: "Invalid embedded serving policy" goes to standard error and
// the process aborts.
const policy& servingPolicy();

// The content type served for an extension (already lower case, without the dot): an exact
// lookup, the empty text when the extension is not served.
std::string_view contentType(std::string_view extension);

// Whether an origin ("https://host") equals one allowed origin byte for byte.
bool allowedOrigin(std::string_view origin);

// The Content-Security-Policy of a served page: the sandbox's directives joined by "; ", the
// allowed origins in place of "{allowed_hosts}", and "report-uri" with `reportURI` when given.
std::string sandboxPolicy(const policy& p, std::string_view reportURI = {});

}  // namespace folivane::bundle
