#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace folivane {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// A digest that cannot be set up means libcrypto itself is broken (out of memory): nothing
// sensible can follow.
void must(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx) std::abort();
  must(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
  must(EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()));
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int n = 0;
  must(EVP_DigestFinal_ex(state_->ctx, out.data(), &n));
  must(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  return out;
}

}  // namespace folivane
