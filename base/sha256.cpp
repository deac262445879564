#include "base/sha256.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace folivane {

namespace {

// The libcrypto entry points used here, resolved when the first digest is made: linking the
// library would load it at the start of every command, and only `diff` hashes.
struct cryptoApi {
  EVP_MD_CTX* (*ctxNew)();
  void (*ctxFree)(EVP_MD_CTX*);
  const EVP_MD* (*sha256)();
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, std::size_t);
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*);
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once; the library stays loaded until the process ends. libcrypto comes with the TLS
// library every request needs (libssl3), so it is there wherever the program runs at all; a
// library that cannot be used is as broken as one that cannot make a digest.
const cryptoApi& crypto() {
  static const cryptoApi api = [] {
    cryptoApi a{};
    void* lib = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_LOCAL);
    const bool bound =
        lib != nullptr && bind(lib, "EVP_MD_CTX_new", a.ctxNew) &&
        bind(lib, "EVP_MD_CTX_free", a.ctxFree) && bind(lib, "EVP_sha256", a.sha256) &&
        bind(lib, "EVP_DigestInit_ex", a.init) && bind(lib, "EVP_DigestUpdate", a.update) &&
        bind(lib, "EVP_DigestFinal_ex", a.final);
    if (!bound) std::abort();
    return a;
  }();
  return api;
}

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

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const cryptoApi& api = crypto();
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
