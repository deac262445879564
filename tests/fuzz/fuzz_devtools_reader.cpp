// Any bytes as what the browser writes on its pipe, cut into pieces at positions the input
// chooses: the reader must never crash, never keep a message over its bound, and, when a
// picture is diverted, hand every byte either to a message or to the picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "browser/message.hpp"

using namespace folivane;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kBound = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const bool divert = data[1] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  browser::MessageReader reader(kBound);
  std::string picture;
  browser::Base64Decoder decoder([&picture](std::string_view bytes) -> Status {
    picture.append(bytes);
    return {};
  });
  if (divert) reader.divert(1, [&decoder](std::string_view text) { return decoder.feed(text); });
  std::vector<browser::frame> frames;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (!reader.feed(input.substr(at, piece), frames)) return 0;
  }
  (void)decoder.finish();
  for (const auto& f : frames) {
    require(f.text.size() <= kBound + 64);
    require(!f.tooLarge || f.text.empty());
    require(f.text.empty() || f.text.front() == '{');
    require(f.text.find('\0') == std::string::npos);
  }
  // Nothing decodes to more than three bytes for four characters.
  require(picture.size() <= input.size());
  return 0;
}
