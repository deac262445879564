#pragma once
// The libraries used at run time but not linked: each is opened at its first use, so that a
// command that needs none of them starts without loading them. One table describes them (the
// names to try on each platform, the package that provides each); one loader opens them and binds
// their entry points; one message format tells why one cannot be used. A build that links a
// library in (the portable build links libmicrohttpd and libcrypto) binds the linked entry
// points through the same loader and never opens anything.

#include <dlfcn.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace folivane {

// One library of the table.
struct runtimeLibrary {
  std::array<std::string_view, 3> names;  // tried in order; empty names are skipped
  std::string_view package;               // what provides it, for the message
  bool linkedIn;                          // this build links it: nothing is opened
};

#if defined(__APPLE__)
inline constexpr std::string_view kPackageManager = "Homebrew formula";
#else
inline constexpr std::string_view kPackageManager = "Debian package";
#endif

#if FOLIVANE_LINKED_MICROHTTPD
inline constexpr bool kLinkedMicrohttpd = true;
#else
inline constexpr bool kLinkedMicrohttpd = false;
#endif
#if FOLIVANE_LINKED_CRYPTO
inline constexpr bool kLinkedCrypto = true;
#else
inline constexpr bool kLinkedCrypto = false;
#endif

namespace libraries {
#if defined(__APPLE__)
// libcurl is the system's; the others are Homebrew's, in its prefix on Apple silicon or on Intel
// (or wherever the loader's search finds them first).
inline constexpr runtimeLibrary kCurl{
    {"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib", ""}, "curl", false};
inline constexpr runtimeLibrary kMicrohttpd{
    {"libmicrohttpd.12.dylib", "/opt/homebrew/lib/libmicrohttpd.12.dylib",
     "/usr/local/lib/libmicrohttpd.12.dylib"},
    "libmicrohttpd",
    kLinkedMicrohttpd};
inline constexpr runtimeLibrary kCrypto{
    {"libcrypto.3.dylib", "/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib",
     "/usr/local/opt/openssl@3/lib/libcrypto.3.dylib"},
    "openssl@3",
    kLinkedCrypto};
#else
inline constexpr runtimeLibrary kCurl{{"libcurl.so.4", "", ""}, "libcurl4", false};
inline constexpr runtimeLibrary kMicrohttpd{
    {"libmicrohttpd.so.12", "", ""}, "libmicrohttpd12", kLinkedMicrohttpd};
inline constexpr runtimeLibrary kCrypto{{"libcrypto.so.3", "", ""}, "libssl3", kLinkedCrypto};
#endif
}  // namespace libraries

// The one message of a library that cannot be used: "cannot use NAME (PACKAGER PACKAGE): REASON".
std::string libraryFailure(const runtimeLibrary& lib, std::string_view reason);

// The loader's reason for its last failure, or `otherwise` when it gives none.
inline std::string loaderReason(const char* otherwise = "the loader gave no reason") {
  const char* reason = dlerror();
  return reason != nullptr ? std::string(reason) : std::string(otherwise);
}

// One library being opened and bound. Error from open and bind: the message above.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const runtimeLibrary& lib) : lib_(&lib) {}

  // Opens the first of the names that loads (nothing when the library is linked in), or only the
  // file `only` when one is given (a test's stand-in).
  Status open(std::string_view only = {});
  // Closes what open() opened (libraries that serve the whole run are never closed).
  void close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

  // Binds the entry point `name` to `fn`: the linked one (`linked`, given only by a build that
  // links the library in), else the opened library's.
  template <class F>
  Status bind(const char* name, F& fn, std::type_identity_t<F> linked = nullptr) {
    if (lib_->linkedIn) {
      fn = linked;
    } else if (handle_ != nullptr) {
      fn = reinterpret_cast<F>(dlsym(handle_, name));
    } else {
      fn = nullptr;
    }
    if (fn == nullptr) return Error::plain(libraryFailure(*lib_, std::string("it has no ") + name));
    return {};
  }

  const runtimeLibrary& description() const { return *lib_; }
  std::string_view openedName() const { return opened_; }

 private:
  const runtimeLibrary* lib_;
  void* handle_ = nullptr;
  std::string_view opened_;
};

}  // namespace folivane
