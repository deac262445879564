#pragma once
// The command table: every command with its handler, arguments, options and help, and whether it
// needs a key; the one source of all of them. The stage dispatches and applies the key rule from
// it, the per-command help is printed from it, the parser's option lists are checked against it
// when this file's source is compiled, and the usage text, the manual page and the shell
// completions are checked against it by tests.

#include <span>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"

namespace folivane::cli {

struct optionDoc {
  std::string_view name;     // without the leading dashes, as the user types it
  std::string_view value;    // how its value is shown ("T", "public|link|private"); empty: a flag
  std::string_view choices;  // the words it accepts, space-separated, when it takes only those
  std::string_view help;     // one line
  bool required = false;     // the command refuses to run without it
  bool checkOnly = false;    // checked, then not used (update's --indexable)
  std::string_view onlyWith{};  // read only together with this option (publish's --expires)
};

struct exitDoc {
  int status;
  std::string_view meaning;
};

struct commandDoc {
  std::string_view name;
  std::string_view group;              // the heading it stands under in the usage text
  Handler handler;                     // nullptr for mcp, which the tool server runs
  bool needsKey;                       // refused by the stage without an API key
  std::string_view arguments;          // "<id> <path>"; empty when it takes none
  std::string_view summary;            // one line
  std::string_view about;              // two or three sentences
  std::span<const optionDoc> options;  // what it reads, besides --json, --url and --help
  std::span<const exitDoc> exits;
  std::span<const std::string_view> examples;
};

// Every command, in the order of the usage text.
std::span<const commandDoc> commandTable();

// The entry of a command (mcp included), or nullptr.
const commandDoc* findCommand(std::string_view name);

// The help of one command: synopsis, what it does, its options with the values they accept, its
// exit statuses and examples.
std::string commandHelp(const commandDoc& command);

}  // namespace folivane::cli
