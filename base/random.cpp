/*
 * Turns bytes from systemRandom into two hexadecimal digits each, and a failed read into a plain
 * error with the errno text.
 */
#include "base/random.hpp"

#include "base/platform.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace folivane {

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!systemRandom(raw.data(), raw.size())) {
    return Error::plain(std::string("cannot read random bytes: ") + std::strerror(errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (const unsigned char b : raw) {
    // High half first: 0x3f gives "3f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace folivane
