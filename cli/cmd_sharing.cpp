/*
 * Checks the options of each sharing command, makes one service request and prints the answer. The
 * handlers keep one order: the argument count first, because the arguments are then indexed
 * directly, next the options, and last the request, so a usage error is reported before anything
 * is sent. The span parser turns --grant-ttl into seconds and also serves commands outside this
 * group, whereas --expires values are passed on as typed. The compiled pattern is the only state
 * kept between calls.
 */
#include "cli/cmd_sharing.hpp"

#include <re2/re2.h>

#include <string>

#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "service/api.hpp"

namespace folivane::cli {

namespace {

// Compiled on first use and kept for the life of the program. Quiet stops RE2 from logging a
// pattern error, so duration tests ok() itself.
const RE2& durationPattern() {
  // Lower case only, so the text must be lowered first. The end anchor makes the whole unit count:
  // "5min" cannot stop at "m", and "5months" fails. No sign is accepted.
  static const RE2 pattern(R"(^(\d+)\s*(s|sec|m|min|h|hr|d|day|days|w|wk|week|weeks)$)",
                           RE2::Quiet);
  return pattern;
}

// The span in lower case. Every text that can match is ASCII once lowered, and the one
// character outside ASCII whose lower case is ASCII and can appear in a unit word is the Kelvin
// sign (U+212A, lowered to "k"); everything else is lowered as ASCII.
std::string spanLower(std::string_view span) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string out;
  out.reserve(span.size());
  for (std::size_t i = 0; i < span.size();) {
    // Steps over all three bytes of the sign at once, so "2wee" followed by it becomes "2week".
    // Other bytes are copied one by one, and any outside ASCII later fail the pattern.
    if (span.substr(i, kKelvin.size()) == kKelvin) {
      out += 'k';
      i += kKelvin.size();
      continue;
    }
    out += span[i++];
  }
  return asciiLower(out);
}

// The first letter is enough because the accepted units of different length never share one. The
// default is reached only by the seconds units, since the pattern has already refused everything
// else.
std::int64_t unitSeconds(char first) {
  switch (first) {
    case 'd':
      return 86400;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 'w':
      return 604800;
    default:
      return 1;
  }
}

}  // namespace

Result<std::optional<std::int64_t>> duration(std::string_view input) {
  const std::string span = spanLower(trimSpace(input));
  // Only a bare "0" means no limit; "0s" goes on to the pattern and yields a real span of zero
  // seconds.
  if (span == "never" || span == "none" || span == "0") return std::optional<std::int64_t>();
  const RE2& pattern = durationPattern();
  std::string digits;
  std::string unit;
  if (!pattern.ok() || !RE2::FullMatch(span, pattern, &digits, &unit)) {
    return problem("usage", "Invalid duration; use 30m, 24h, 14d, 2w, or never", 2);
  }
  const std::int64_t multiplier = unitSeconds(unit.front());
  std::int64_t count = 0;
  // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
  // Digits too long for 64 bits fail in the parse and get the same error. "2w" passes and gives 2
  // * 604800 = 1209600.
  if (!parseInt64(digits, count) || count > kMaxExactJSONInteger / multiplier) {
    return problem("usage", "Duration is too large", 2);
  }
  return std::optional<std::int64_t>(count * multiplier);
}

Status cmdLink(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  json::Object body = c.opts.fields("label expires");
  // --label wins, then --link, then the fixed word, so a label is always sent.
  if (!body.count("label")) {
    body["label"] = json::Value("Link");
    if (c.opts.has("link")) body["label"] = json::Value(c.opts.value("link"));
  }
  if (c.opts.has("pin")) {
    auto pin = c.opts.integer("pin");
    if (!pin) return pin.error();
    body["pin_version"] = json::Value(*pin);
  }
  if (c.opts.has("grant-ttl")) {
    auto ttl = duration(c.opts.value("grant-ttl"));
    if (!ttl) return ttl.error();
    // "never" is sent as an explicit null, which differs from leaving the option out, where the
    // member is absent. "24h" is sent as the number 86400.
    body["grant_ttl"] = *ttl ? json::Value(**ttl) : json::Value(nullptr);
  }
  if (c.opts.flag("path-token")) body["token_in_path"] = json::Value(true);
  auto answer = service::api::createLink(*c.client, c.opts.args[1], json::Value(std::move(body)));
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdLinks(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  auto answer = service::api::listLinks(*c.client, c.opts.args[1]);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdRenew(context& c) {
  if (auto n = required(c.opts.args, 3); !n) return n;
  // The new expiry is the whole content of the request, so it is required here and not left to a
  // default.
  if (!c.opts.has("expires")) return problem("usage", "renew needs --expires", 2);
  const json::Value body(json::Object{{"expires", json::Value(c.opts.value("expires"))}});
  auto answer = service::api::renewLink(*c.client, c.opts.args[1], c.opts.args[2], body);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdRevoke(context& c) {
  if (auto n = required(c.opts.args, 3); !n) return n;
  auto answer = service::api::revokeLink(*c.client, c.opts.args[1], c.opts.args[2]);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdComments(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  auto answer = service::api::review(*c.client, c.opts.args[1]);
  if (!answer) return answer.error();
  // The content URL is dropped so that it does not appear in the printed output. An answer that is
  // not an object is printed unchanged.
  if (json::Object* fields = answer->object()) fields->erase("content_url");
  return emit(c.out, *answer, c.opts);
}

Status cmdResolve(context& c) {
  if (auto n = required(c.opts.args, 3); !n) return n;
  // The last argument is the wanted state: true resolves the comment, and --reopen turns it to
  // false.
  auto answer = service::api::resolveComment(*c.client, c.opts.args[1], c.opts.args[2],
                                             !c.opts.flag("reopen"));
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdViews(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  service::Query query;
  for (const std::string_view name : {"link", "since", "limit", "before"}) {
    if (!c.opts.has(name)) continue;
    // Only the two numeric filters are checked; "link" and "since" go to the service as typed.
    if (name == "limit" || name == "before") {
      if (auto checked = c.opts.integer(name); !checked) return checked.error();
    }
    query.emplace(std::string(name), c.opts.value(name));
  }
  auto answer = service::api::listViews(*c.client, c.opts.args[1], query);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdStats(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  auto answer = service::api::stats(*c.client, c.opts.args[1]);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

}  // namespace folivane::cli
