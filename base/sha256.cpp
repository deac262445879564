#include "base/sha256.hpp"

#include "base/library.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace folivane {

namespace {

// The libcrypto entry points used here, bound when the first digest is made: linking the shared
// library would load it at the start of every command, and only `diff` hashes.
struct cryptoApi {
  EVP_MD_CTX* (*ctxNew)();
  void (*ctxFree)(EVP_MD_CTX*);
  const EVP_MD* (*sha256)();
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, std::size_t);
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*);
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
    if (bound) bound = lib.bind("EVP_MD_CTX_new", a.ctxNew, FOLIVANE_LINKED(EVP_MD_CTX_new));
    if (bound) bound = lib.bind("EVP_MD_CTX_free", a.ctxFree, FOLIVANE_LINKED(EVP_MD_CTX_free));
    if (bound) bound = lib.bind("EVP_sha256", a.sha256, FOLIVANE_LINKED(EVP_sha256));
    if (bound) bound = lib.bind("EVP_DigestInit_ex", a.init, FOLIVANE_LINKED(EVP_DigestInit_ex));
    if (bound) bound = lib.bind("EVP_DigestUpdate", a.update, FOLIVANE_LINKED(EVP_DigestUpdate));
    if (bound) bound = lib.bind("EVP_DigestFinal_ex", a.final, FOLIVANE_LINKED(EVP_DigestFinal_ex));
    if (!bound) a.failure = bound.error().text();
    return a;
  }();
  return api;
}

#undef FOLIVANE_LINKED

// A digest that cannot be set up means libcrypto itself is broken (out of memory): nothing
// sensible can follow.
void must(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    if (ctx) crypto().ctxFree(ctx);
  }
};

Status Sha256::usable() {
  if (const cryptoApi& api = crypto(); !api.failure.empty()) return Error::plain(api.failure);
  return {};
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const cryptoApi& api = crypto();
  if (!api.failure.empty()) std::abort();  // callers ask usable() first
  state_->ctx = api.ctxNew();
  if (!state_->ctx) std::abort();
  must(api.init(state_->ctx, api.sha256(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
  must(crypto().update(state_->ctx, piece.data(), piece.size()));
}

Sha256::Digest Sha256::finish() {
  const cryptoApi& api = crypto();
  Digest out{};
  unsigned int n = 0;
  must(api.final(state_->ctx, out.data(), &n));
  must(api.init(state_->ctx, api.sha256(), nullptr));
  return out;
}

}  // namespace folivane
