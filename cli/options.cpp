/*
 * Turns the argument list into an `options` value in one left-to-right pass, then answers lookups
 * on it. Each argument ends up as a positional, a flag or a valued option, and the first one that
 * fits none of these ends the parse with a usage error. Option texts are stored unchecked; numbers
 * are validated only when `integer` reads them through `parseInt64`.
 */
#include "cli/options.hpp"

#include <charconv>

#include "base/text.hpp"

namespace folivane::cli {

bool options::flag(std::string_view name) const {
  const auto it = flags.find(std::string(name));
  return it != flags.end() && it->second;
}

bool options::has(std::string_view name) const { return values.count(std::string(name)) > 0; }

const std::string& options::value(std::string_view name) const {
  // Static, so the reference returned for an absent option outlives the call; otherwise it points
  // into `values`.
  static const std::string kEmpty;
  const auto it = values.find(std::string(name));
  return it == values.end() ? kEmpty : it->second;
}

json::Object options::fields(std::string_view names) const {
  json::Object out;
  for (const auto name : words(names)) {
    if (const auto it = values.find(std::string(name)); it != values.end()) {
      out.emplace(it->first, json::Value(it->second));
    }
  }
  return out;
}

Status required(const std::vector<std::string>& args, std::size_t n) {
  if (args.size() != n)
    return problem("usage", "Wrong number of arguments; run folivane --help", 2);
  return {};
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  // Read the magnitude as unsigned so that the most negative number parses too.
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops at the first non-digit, so "12x" is caught by the end pointer and an overflow
  // by the error code.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  if (negative) {
    if (magnitude > kMax + 1) return false;
    // The magnitude 9223372036854775808 does not fit the signed type, so it cannot be cast and
    // then negated like the others.
    out = magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

std::vector<std::string> options::all(std::string_view name) const {
  const auto it = lists.find(std::string(name));
  return it == lists.end() ? std::vector<std::string>{} : it->second;
}

Result<std::int64_t> options::integer(std::string_view name) const {
  std::int64_t n = 0;
  // An absent option reads as empty text and fails here too, so test `has` first where the option
  // may be omitted.
  if (!parseInt64(value(name), n) || n <= 0) {
    return problem("usage", "--" + std::string(name) + " must be a positive integer", 2);
  }
  return n;
}

Result<options> parse(const std::vector<std::string>& argv) {
  options o;
  const auto usage = [](std::string message) { return problem("usage", std::move(message), 2); };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      o.args.insert(o.args.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (arg == "-h") arg = "--help";
    if (arg == "-v") arg = "--version";
    if (!startsWith(arg, "--")) {
      if (!arg.empty() && arg[0] == '-') return usage("Unknown option " + arg);
      o.args.push_back(arg);
      continue;
    }
    const std::string body = arg.substr(2);
    const auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    const std::string inlineValue = hasValue ? body.substr(eq + 1) : std::string();
    if (name == "version") {
      // Depends on the order: "preview --version 3" stores "3" under "version_", while "--version
      // preview" sets the flag because no command has been seen yet.
      const bool versionNumber = !o.args.empty() && contains(kVersionNumberCommands, o.args[0]);
      if (!versionNumber) {
        if (hasValue) return usage("--version takes no value");
        o.flags["version"] = true;
        continue;
      }
      name = "version_";
    }
    if (contains(kFlagNames, name)) {
      if (hasValue) return usage("--" + name + " takes no value");
      o.flags[name] = true;
      continue;
    }
    if (contains(kValuedNames, name)) {
      if (hasValue) {
        // Only this form can carry a text that starts with "--", or an empty one before another
        // option: "--title=--x" works, "--title --x" does not.
        o.values[name] = inlineValue;
      } else if (i + 1 < argv.size() && !startsWith(argv[i + 1], "--")) {
        // Advancing `i` consumes the value, so "-5" or "-h" here is never examined as an option.
        o.values[name] = argv[++i];
      } else {
        return usage("--" + name + " needs a value");
      }
      o.lists[name].push_back(o.values[name]);
      continue;
    }
    return usage("Unknown option --" + name);
  }
  return o;
}

}  // namespace folivane::cli
