#include "base/sha256.hpp"

#include "base/library.hpp"

#include <openssl/sha.h>

#include <cstdlib>
#include <string>

namespace folivane {

namespace {

// The libcrypto entry points used here, bound when the first digest is made: linking the shared
// library would load it at the start of every command, and only `diff` hashes. The plain SHA-256
// calls (in every release from 1.1 to 3) are used, not the EVP layer, so that a build that links
// libcrypto in takes only the digest's code.
struct cryptoApi {
  int (*init)(SHA256_CTX*);
  int (*update)(SHA256_CTX*, const void*, std::size_t);
  int (*final)(unsigned char*, SHA256_CTX*);
  std::string failure;  // why the library cannot be used; empty when it can
};

#if FOLIVANE_LINKED_CRYPTO
#define FOLIVANE_LINKED(entry) &::entry
#else
#define FOLIVANE_LINKED(entry) nullptr
#endif

// Loaded once; the library stays loaded until the process ends. A failure names the library and
// the loader's reason.
const cryptoApi& crypto() {
  static const cryptoApi api = [] {
    cryptoApi a{};
    LoadedLibrary lib(libraries::kCrypto);
    Status bound = lib.open();
    if (bound) bound = lib.bind("SHA256_Init", a.init, FOLIVANE_LINKED(SHA256_Init));
    if (bound) bound = lib.bind("SHA256_Update", a.update, FOLIVANE_LINKED(SHA256_Update));
    if (bound) bound = lib.bind("SHA256_Final", a.final, FOLIVANE_LINKED(SHA256_Final));
    if (!bound) a.failure = bound.error().text();
    return a;
  }();
  return api;
}

#undef FOLIVANE_LINKED

// The plain calls fail only on a null context, which cannot happen here.
void must(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

struct Sha256::State {
  SHA256_CTX ctx{};
};

Status Sha256::usable() {
  if (const cryptoApi& api = crypto(); !api.failure.empty()) return Error::plain(api.failure);
  return {};
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const cryptoApi& api = crypto();
  if (!api.failure.empty()) std::abort();  // callers ask usable() first
  must(api.init(&state_->ctx));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
  must(crypto().update(&state_->ctx, piece.data(), piece.size()));
}

Sha256::Digest Sha256::finish() {
  const cryptoApi& api = crypto();
  Digest out{};
  must(api.final(out.data(), &state_->ctx));
  must(api.init(&state_->ctx));
  return out;
}

}  // namespace folivane
