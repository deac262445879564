#pragma once
// Random names: multipart boundaries and the suffixes of exclusively created temporary files.

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace folivane {

// `bytes` random bytes from the kernel, as lower-case hexadecimal. Fails (plain error) only when
// the kernel cannot give randomness.
Result<std::string> randomHex(std::size_t bytes);

}  // namespace folivane
