// Linked only into the portable binary, which is built with g++ 12's C++ runtime against Debian
// 11's glibc (2.31). That runtime was made against a newer glibc and refers to two of its
// symbols; the binary defines them itself, so that it runs on the older glibc too.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32 on: nonzero while the process has one thread, letting the C++ runtime skip atomic
// operations. Zero is always correct: the atomic operations are used.
char __libc_single_threaded = 0;

// glibc 2.36 on: a random number, which std::random_device may ask for. From getentropy
// (glibc 2.25).
std::uint32_t arc4random() {
  std::uint32_t value = 0;
  if (::getentropy(&value, sizeof value) != 0) std::abort();
  return value;
}
}
