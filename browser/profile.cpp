/*
 * Picks the folder that browser profiles are made in, seeds a profile with preferences and deletes
 * profiles whose owner has died. The process id that profilePrefix puts in a folder's name is what
 * removeStaleProfiles later parses and probes, so the two must agree on the format.
 */
#include "browser/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/file.hpp"

namespace folivane::browser {

std::string profileParent() {
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // The browser's singleton socket lives below the profile ("/.org.chromium.Chromium.XXXXXX/
  // SingletonSocket", 46 bytes) and a socket's name has at most 107: a longer parent is left
  // for /tmp, where the profile is a private folder of our own all the same.
  const std::size_t name = kProfilePrefix.size() + 10 + 1 + 6;
  // With the 17-byte prefix, `name` is 34, so a parent of 25 bytes stays (107) and one of 26 moves
  // to /tmp. If /tmp is unusable, the long parent is returned after all.
  if (parent.size() + 1 + name + 47 > 107) {
    struct stat st {};
    if (::stat("/tmp", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/tmp", W_OK | X_OK) == 0) {
      return "/tmp";
    }
  }
  return parent;
}

std::string profilePrefix() {
  return std::string(kProfilePrefix) + std::to_string(::getpid()) + "-";
}

Status writePreferences(const std::string& profile) {
  const std::string folder = profile + "/Default";
  // Makes one level only, so `profile` must already exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::plain("cannot prepare the browser's profile: " + folder);
  }
  const std::string file = folder + "/Preferences";
  return writeFile(file, R"({"net":{"network_prediction_options":2}})", 0600,
                   Error::plain("cannot prepare the browser's profile: " + file + " is a link"));
}

void removeStaleProfiles(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, kProfilePrefix.size()) != kProfilePrefix) continue;
    const std::string_view rest = name.substr(kProfilePrefix.size());
    const auto dash = rest.find('-');
    // "folivane-browser-4321-ab" leaves "4321-ab": the dash is at 4 and the digits are "4321".
    if (dash == 0 || dash == std::string_view::npos || dash > 10) continue;
    const std::string digits(rest.substr(0, dash));
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only probes; EPERM means the process lives under another user,
    // so only ESRCH counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  // Removal waits until the listing is closed, so the folder doesn't change while it is read.
  for (const std::string& name : stale) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(parent) / name, ec);
  }
}

}  // namespace folivane::browser
