#pragma once
// Libraries opened at first use with dlopen (libcurl, libmicrohttpd, libgit2, libcrypto), so that
// a command that needs none of them starts without loading them.

#include <dlfcn.h>

#include <string>

namespace folivane {

// Binds the entry point `name` of a library opened with dlopen to the function pointer `fn`;
// false when the library has no such entry point.
template <class F>
bool bindSymbol(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(library, name));
  return fn != nullptr;
}

// The loader's reason for its last failure, or `otherwise` when it gives none.
inline std::string loaderReason(const char* otherwise = "the loader gave no reason") {
  const char* reason = dlerror();
  return reason != nullptr ? std::string(reason) : std::string(otherwise);
}

}  // namespace folivane
