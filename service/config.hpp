#pragma once
// The saved settings: where they live, how they are read with their environment overrides,
// and how the file is replaced atomically with private modes.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace folivane::service {

struct config {
  std::string URL;  // "api_url"
  std::string Key;  // "api_key"
  // Where `Key` came from, for the user's eyes (never written to the file): "environment",
  // "settings file", or empty when there is no key.
  std::string keyFrom;
};

// Refuses a key that holds a control character: it would end the Authorization header and
// start another. Error: "config_invalid" (1), naming `from` (where the key came from) and never
// the key.
Status checkKey(std::string_view key, std::string_view from);

// The environment variable whose key overrides the settings file's.
inline constexpr const char* kKeyVariable = "FOLIVANE_API_KEY";

// The key the environment gives (kKeyVariable), or the empty text when it gives none: the one
// place the program reads it.
std::string environmentKey();

// $XDG_CONFIG_HOME/folivane/config.json, or ~/.config/folivane/config.json. Never fails.
std::string configPath();

// The effective URL and key: environment over file over built-in default.
// Errors: "config_read" (the file exists but cannot be read), "config_invalid" (not the record,
// or the effective key holds a control character: `checkKey`).
Result<config> loadConfig();

// Writes both values through an exclusively created ".config-" temporary file (mode 0600,
// fsync, rename) in a folder created with mode 0700. Errors: "config_write" (folder, symbolic
// link at the path, temporary file); plain errors for the later steps. No temporary file is
// left behind on any way out.
Status saveConfig(std::string_view url, std::string_view key);

// The settings file's exact text for a URL and a key.
std::string encodeConfig(std::string_view url, std::string_view key);

}  // namespace folivane::service
