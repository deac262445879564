// Any bytes as a JSON text: the reader must not crash, and whatever it accepts must be written
// back (compact and indented) as text that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

using namespace folivane;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(input);
  if (!value) return 0;
  for (const json::style layout :
       {json::style{}, json::style{.indent = true, .escapeHtml = false}}) {
    auto text = json::write(*value, layout);
    if (!text) continue;  // only a number beyond the double range gets here
    require(isValidUtf8(*text));
    if (layout.escapeHtml) require(text->find_first_of("<>&") == std::string::npos);
    auto again = json::parse(*text);
    require(again.has_value());
    require(*again == *value);
  }
  return 0;
}
