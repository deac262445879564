/*
 * Resolves the service URL and API key, and writes them back to disk as JSON. Loading starts from
 * the built-in URL, lays the file's values over it, then the environment's, and checks the key
 * only after that layering is done. Loading and saving both take their path from the same
 * function, so a saved record is found again as long as the environment that decides the path is
 * unchanged.
 */
#include "service/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/build_config.hpp"
#include "base/file.hpp"
#include "base/json.hpp"

namespace folivane::service {

namespace {

// Unset and set-but-empty variables look alike to callers; the null test matters because a
// std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string environmentKey() { return env(kKeyVariable); }

std::string configPath() {
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = env("HOME");
    // With no HOME either, the path is relative and so depends on the working directory.
    base = home.empty() ? std::string(".config") : home + "/.config";
  }
  return base + "/folivane/config.json";
}

Result<config> loadConfig() {
  config cfg{std::string(kDefaultServiceURL), "", ""};
  const std::string path = configPath();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file is no error: the defaults and the environment still apply.
  if (!fd.valid() && errno != ENOENT)
    return problem("config_read", "Cannot read saved Folivane config", 1);
  if (fd.valid()) {
    auto read = readBounded(fd.get(), std::numeric_limits<std::size_t>::max(), path);
    fd.reset();
    if (!read) return problem("config_read", "Cannot read saved Folivane config", 1);
    const std::string& content = *read;
    const auto invalid = [] {
      return problem("config_invalid", "Saved Folivane config is invalid JSON", 1);
    };
    auto doc = json::parse(content);
    if (!doc) return invalid();
    // A document that is just `null` counts as an empty record, while an array or a number is
    // refused below.
    if (!doc->isNull()) {
      const json::Object* obj = doc->object();
      if (!obj) return invalid();
      const std::pair<const char*, std::string*> fields[] = {{"api_url", &cfg.URL},
                                                             {"api_key", &cfg.Key}};
      for (const auto& [name, field] : fields) {
        const json::Value* v = json::member(*obj, name);
        // An absent or null member leaves the default in place; any other non-string fails the
        // whole load.
        if (!v || v->isNull()) continue;
        if (!v->isString()) return invalid();
        *field = *v->string();
      }
    }
  }
  // An empty "api_url" in the file has overwritten the default by now, so it is put back.
  if (cfg.URL.empty()) cfg.URL = std::string(kDefaultServiceURL);
  if (const std::string url = env("FOLIVANE_API_URL"); !url.empty()) cfg.URL = url;
  if (!cfg.Key.empty()) cfg.keyFrom = "settings file";
  if (std::string key = environmentKey(); !key.empty()) {
    cfg.Key = std::move(key);
    cfg.keyFrom = "environment";
  }
  // Only the winning key is checked, so a malformed key in the file does no harm while the
  // environment supplies a good one.
  const std::string from = cfg.keyFrom == "environment" ? kKeyVariable : path;
  if (auto ok = checkKey(cfg.Key, from); !ok) return ok.error();
  return cfg;
}

Status checkKey(std::string_view key, std::string_view from) {
  for (const char ch : key) {
    // Where char is signed, the UTF-8 byte 0xC3 would be -61 and fail the `< 0x20` test; as
    // unsigned it is 195 and passes.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      return problem("config_invalid",
                     "The API key from " + std::string(from) +
                         " holds a control character (a line break?); save it again without it",
                     1);
    }
  }
  return {};
}

std::string encodeConfig(std::string_view url, std::string_view key) {
  const json::Value record(
      json::Fields{{"api_url", json::Value(url)}, {"api_key", json::Value(key)}});
  return json::write(record, {true, true}).value() + "\n";
}

Status saveConfig(std::string_view url, std::string_view key) {
  const std::string path = configPath();
  const std::string dir = parentOf(path);
  if (!makeFolders(dir, 0700, folderMode::exactly)) {
    return problem("config_write", "Cannot create config directory", 1);
  }
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is caught too; a rename would replace the
  // link and leave its target untouched.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return problem("config_write", "Refusing to replace a symlinked config", 1);
  }
  // The temporary file is made in the target's own folder, since a rename cannot cross file
  // systems.
  TempFile temp;
  if (!temp.create(dir, ".config-")) return problem("config_write", "Cannot write config", 1);
  if (auto wrote = temp.write(encodeConfig(url, key)); !wrote) return wrote;
  return temp.replace(path);
}

}  // namespace folivane::service
