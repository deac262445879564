#include "service/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/build_config.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

namespace folivane::service {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string systemError(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Creates the folder and its missing parents; new folders get exactly mode 0700.
bool makeFolders(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = parentOf(dir);
  if (parent != dir && !makeFolders(parent)) return false;
  if (mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return false;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return chmod(dir.c_str(), 0700) == 0;
}


Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::plain(systemError("write config", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string configPath() {
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = env("HOME");
    base = home.empty() ? std::string(".config") : home + "/.config";
  }
  return base + "/folivane/config.json";
}

Result<config> loadConfig() {
  config cfg{std::string(kDefaultServiceURL), ""};
  const std::string path = configPath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return problem("config_read", "Cannot read saved Folivane config", 1);
  if (fd >= 0) {
    std::string content;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return problem("config_read", "Cannot read saved Folivane config", 1);
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto invalid = [] { return problem("config_invalid", "Saved Folivane config is invalid JSON", 1); };
    auto doc = json::parse(content);
    if (!doc) return invalid();
    if (!doc->isNull()) {
      const json::Object* obj = doc->object();
      if (!obj) return invalid();
      const std::pair<const char*, std::string*> fields[] = {{"api_url", &cfg.URL}, {"api_key", &cfg.Key}};
      for (const auto& [name, field] : fields) {
        const json::Value* v = json::member(*obj, name);
        if (!v || v->isNull()) continue;
        if (!v->isString()) return invalid();
        *field = *v->string();
      }
    }
  }
  if (cfg.URL.empty()) cfg.URL = std::string(kDefaultServiceURL);
  if (const std::string url = env("FOLIVANE_API_URL"); !url.empty()) cfg.URL = url;
  if (const std::string key = env("FOLIVANE_API_KEY"); !key.empty()) cfg.Key = key;
  return cfg;
}

std::string encodeConfig(std::string_view url, std::string_view key) {
  const json::Value record(json::Fields{{"api_url", json::Value(url)}, {"api_key", json::Value(key)}});
  return json::write(record, {true, true}).value() + "\n";
}

Status saveConfig(std::string_view url, std::string_view key) {
  const std::string path = configPath();
  const std::string dir = parentOf(path);
  if (!makeFolders(dir)) return problem("config_write", "Cannot create config directory", 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return problem("config_write", "Refusing to replace a symlinked config", 1);
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) break;
    temp = dir + "/.config-" + *suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return problem("config_write", "Cannot write config", 1);
  // The temporary name goes away on every way out; after the rename this does nothing.
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{temp};

  if (fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::plain(systemError("chmod config", err));
  }
  const std::string text = encodeConfig(url, key);
  Status wrote = writeAll(fd, text);
  if (wrote && fsync(fd) != 0) wrote = Error::plain(systemError("sync config", errno));
  const int closed = ::close(fd);
  if (!wrote) return wrote;
  if (closed != 0) return Error::plain(systemError("close config", errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return Error::plain(systemError("rename config", errno));
  // Make the rename itself durable; a failure here changes nothing the user can act on.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace folivane::service
