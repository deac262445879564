#pragma once
// Which addresses a rendered page may reach. A document's preview address comes from the
// service's answer, and every request of the page is decided against its own origin (and,
// online, the serving policy's allowed origins), so that neither the answer nor the page can
// send the browser to the machine's own files, a loopback service or another network's hosts.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::ops {

// "scheme://host[:port]" of an absolute URL, the scheme and host in lower case and the
// scheme's default port left out; nothing for a URL without a host (file, data, about, ...).
std::optional<std::string> originOf(std::string_view url);

// An IP literal (in any form a browser reads: "127.1", "0x7f000001", "[::ffff:10.0.0.1]") or a
// name of the loopback (localhost, *.localhost) in a loopback, private, link-local, shared or
// unspecified range.
bool isInternalHost(std::string_view host);

// The preview address of a document, checked against the configured service URL before any
// browser starts: https; plain http only to the service's own origin when that is plain http
// on a loopback address; an internal host only when it is the service's own (same origin).
// Returns the page's origin. Errors: "refused_url" (1) naming the scheme and host refused.
Result<std::string> checkDocumentURL(std::string_view serviceURL, std::string_view url);

}  // namespace folivane::ops
