#pragma once
// The parsed command line and the parser.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace folivane::cli {

inline constexpr std::string_view kFlagNames =
    "json help key-stdin setup-stdin annotations reopen path-token no-activate now render "
    "full-page "
    "offline patch exit-code live phone watch";
inline constexpr std::string_view kValuedNames =
    "key url title description visibility retention template brand label link expires pin "
    "grant-ttl indexable allow-resharing limit since out version_ before search category "
    "base-version port document screenshot width height timeout against viewport";

struct options {
  std::vector<std::string> args;              // positional arguments, the command first
  std::map<std::string, std::string> values;  // valued options by name
  std::map<std::string, bool> flags;          // flags by name
  // Every text given to each valued option, in order (`values` keeps the last).
  std::map<std::string, std::vector<std::string>> lists;

  bool flag(std::string_view name) const;
  bool has(std::string_view name) const;
  // The text of a valued option, empty when absent.
  const std::string& value(std::string_view name) const;
  // Every text of a valued option that may be given more than once, in order.
  std::vector<std::string> all(std::string_view name) const;

  // For each named valued option that is present, a member holding its text.
  json::Object fields(std::string_view names) const;

  // The option's text as a decimal integer greater than 0.
  // Error: "usage" / "--NAME must be a positive integer" (2).
  Result<std::int64_t> integer(std::string_view name) const;
};

// Errors: "usage" with the parse messages (2); parsing stops at the first.
Result<options> parse(const std::vector<std::string>& argv);

// Fails with "usage" / "Wrong number of arguments; run folivane --help" (2) unless the list
// holds exactly n elements.
Status required(const std::vector<std::string>& args, std::size_t n);

// The commands after which --version is a version number (stored as "version_"), not the flag.
inline constexpr std::string_view kVersionNumberCommands = "preview download diff render";

// An optional sign and decimal digits within the signed 64-bit range, nothing around them.
bool parseInt64(std::string_view text, std::int64_t& out);

}  // namespace folivane::cli
