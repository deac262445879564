// Any bytes as a collected file name: a name the upload accepts must give a part header that
// holds exactly its two header lines, whose quoted field name and file name read back (undoing
// the backslash escapes) as "file:" + the name and the name's last element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/upload.hpp"

using namespace folivane::service;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads the quoted string that starts at `pos` (just after the opening quote) and moves `pos`
// past its closing quote.
std::string unquote(std::string_view text, std::size_t& pos) {
  std::string out;
  while (pos < text.size()) {
    const char ch = text[pos++];
    if (ch == '\\') {
      require(pos < text.size());
      out += text[pos++];
    } else if (ch == '"') {
      return out;
    } else {
      out += ch;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  const std::string quoted = quoteFormName(rel);
  std::size_t at = 0;
  const std::string wrapped = quoted + "\"";
  require(unquote(wrapped, at) == rel && at == wrapped.size());
  if (!formNameAllowed(rel)) {
    require(rel.find_first_of("\r\n") != std::string_view::npos);
    return 0;
  }
  const std::string header = filePartHeader("BOUNDARY", rel);
  const std::string_view kStart = "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"";
  const std::string_view kEnd = "\r\nContent-Type: application/octet-stream\r\n\r\n";
  require(header.compare(0, kStart.size(), kStart) == 0);
  require(header.size() >= kStart.size() + kEnd.size());
  require(header.compare(header.size() - kEnd.size(), kEnd.size(), kEnd) == 0);
  // Only the framing's own line breaks: delimiter, two headers, blank line.
  std::size_t breaks = 0;
  for (std::size_t p = header.find('\n'); p != std::string::npos; p = header.find('\n', p + 1))
    ++breaks;
  require(breaks == 5);
  std::size_t pos = kStart.size();
  require(unquote(header, pos) == "file:" + std::string(rel));
  const std::string_view kFilename = "; filename=\"";
  require(header.compare(pos, kFilename.size(), kFilename) == 0);
  pos += kFilename.size();
  const auto slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  require(unquote(header, pos) == last);
  require(pos == header.size() - kEnd.size());
  return 0;
}
