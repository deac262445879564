/*
 * Opens a run-time library by trying its names in order, and words the failure when none loads.
 */
#include "base/library.hpp"

namespace folivane {

std::string libraryFailure(const runtimeLibrary& lib, std::string_view reason) {
  return "cannot use " + std::string(lib.names[0]) + " (" + std::string(kPackageManager) + " " +
         std::string(lib.package) + "): " + std::string(reason);
}

Status LoadedLibrary::open(std::string_view only) {
  if (lib_->linkedIn && only.empty()) return {};
  // This reason survives only if all names are empty; otherwise the last failed attempt replaces
  // it.
  std::string reason = "it has no name on this platform";
  const std::array<std::string_view, 3> tried =
      only.empty() ? lib_->names : std::array<std::string_view, 3>{only, {}, {}};
  for (const std::string_view name : tried) {
    if (name.empty()) continue;
    handle_ = dlopen(std::string(name).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle_ != nullptr) {
      // Only a view is kept, so the characters of `only` must outlive uses of openedName().
      opened_ = name;
      return {};
    }
    reason = loaderReason();
  }
  return Error::plain(libraryFailure(*lib_, reason));
}

}  // namespace folivane
