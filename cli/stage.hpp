#pragma once
// The known-commands texts and the stage every known command except `mcp` goes through: load
// the settings, fix the service URL, build the client, apply the API-key rule, call the handler
// from the command table (cli/commands.hpp, which checks these texts against the table).

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "service/client.hpp"

namespace folivane::cli {

inline constexpr std::string_view kCommands =
    "init connect download comments resolve whoami doctor check serve render publish update diff "
    "list get set delete versions activate preview link links renew revoke views stats templates "
    "template brand limits rotate-key";
inline constexpr std::string_view kNoKeyCommands =
    "check serve render doctor templates template brand limits";

// What a handler receives from the stage.
struct context {
  const options& opts;
  std::string serviceURL;  // --url when given, else the loaded URL
  std::string apiKey;      // the loaded key, possibly empty
  service::client* client = nullptr;  // not built for init and connect
  Output& out;
};

using Handler = Status (*)(context&);

// The handler of a known command, or nullptr.
Handler handlerFor(std::string_view command);

// Runs a known command through the stage. Errors: the settings errors, "api_url",
// "authentication" for a missing key, then whatever the handler returns.
Status runCommand(std::string_view command, const options& opts, Output& out);

}  // namespace folivane::cli
