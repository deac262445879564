#pragma once
// SHA-256 of a stream of pieces, from OpenSSL's libcrypto.

#include <array>
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace folivane {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  // Whether libcrypto could be loaded; an error names it and the loader's reason. Ask before
  // making the first Sha256: one made without the library ends the process.
  static Status usable();

  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view piece);
  // The digest of everything given since the start or the last `finish`, which starts anew.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace folivane
