/*
 * Checks that the command table, the usage text and each command's help agree, and that every way
 * of asking for help prints the right one of them. Whole command lines are run to compare status,
 * output and error text. The usage text is parsed back into a map by command name and compared
 * with the table in both directions, so neither can gain a command without the other. Each
 * command's help is then searched for the parts that its table row calls for.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/run.hpp"
#include "cli/stage.hpp"
#include "tests/support/run_cli.hpp"

namespace folivane::cli {
namespace {

using testing::Outcome;
using testing::runWith;

// findCommand gives null for a name that it does not know; that becomes an empty string here
// instead of a null dereference.
std::string helpOf(std::string_view name) {
  const commandDoc* c = findCommand(name);
  return c ? commandHelp(*c) : std::string();
}

// The version option wins over help wherever it stands in these cases. A word that is no command,
// or a topic without help of its own, falls back to the usage text, still with status 0.
TEST(help, whichTextEachFormPrints) {
  // "" stands for the usage text, "V" for the version line, a name for that command's help.
  const struct {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{}, ""},
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"help"}, ""},
      {{"help", "anything"}, ""},
      {{"help", "help"}, ""},
      {{"frobnicate", "--help"}, ""},
      {{"--help", "--", "get"}, "get"},
      {{"help", "get"}, "get"},
      {{"get", "--help"}, "get"},
      {{"get", "-h"}, "get"},
      {{"get", "doc_1", "extra", "--help"}, "get"},
      {{"help", "publish", "--title", "T"}, "publish"},
      {{"rotate-key", "--help"}, "rotate-key"},
      {{"help", "mcp"}, "mcp"},
      {{"mcp", "-h"}, "mcp"},
      {{"--version", "help", "get"}, "V"},
      {{"help", "get", "--version"}, "V"},
      {{"get", "--help", "-v"}, "V"},
  };
  for (const auto& c : cases) {
    const Outcome r = runWith(c.args);
    const std::string expected = c.shows.empty()  ? std::string(usageText())
                                 : c.shows == "V" ? std::string(kVersion) + "\n"
                                                  : helpOf(c.shows);
    EXPECT_EQ(r.status, 0) << c.args.size();
    // The first case has no arguments, so args[0] may only be read after the check for empty.
    EXPECT_EQ(r.out, expected) << (c.args.empty() ? "" : c.args[0]) << " -> " << c.shows;
    EXPECT_EQ(r.err, "");
  }
  // After "--" a word is never an option: "get -- --help" runs get with the id "--help".
  const Outcome r = runWith({"get", "--", "--help"});
  EXPECT_NE(r.out, helpOf("get"));
  EXPECT_NE(r.status, 0);
}

// The usage text, read back: each command line with the options shown on it and on its
// continuation lines, under its group heading.
struct UsageEntry {
  std::string group;
  // Names without their leading dashes, as the table holds them.
  std::set<std::string> options;
};

// The indentation tells the kinds of line apart, and the order of the tests matters: a "# Add"
// line also begins with two spaces and a non-space, so it must be tried before the command lines
// or "#" would be taken for a command.
std::map<std::string, UsageEntry> readUsage() {
  std::map<std::string, UsageEntry> out;
  std::istringstream in{std::string(usageText())};
  std::string line;
  std::string group;
  std::string current;
  // Collects each name that follows two dashes, up to the first character that is neither
  // alphanumeric nor a hyphen: "[--exit-code]" gives exit-code. The search goes on after the
  // dashes just found.
  const auto options = [](std::string_view text) {
    std::set<std::string> found;
    for (std::size_t at = text.find("--"); at != std::string_view::npos;
         at = text.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
        ++end;
      found.insert(std::string(text.substr(at + 2, end - at - 2)));
    }
    found.erase("json");  // a global option, also named on some lines
    return found;
  };
  while (std::getline(in, line)) {
    // A group heading is a single word at the left margin.
    if (!line.empty() && line[0] != ' ' && line.find(' ') == std::string::npos) {
      group = line;
    } else if (startsWith(line, "    ") && !current.empty()) {
      for (const auto& o : options(line)) out[current].options.insert(o);
    } else if (startsWith(line, "  # Add ")) {
      // "# Add --x to a/b to ...": options of commands listed elsewhere.
      const auto to = line.find(" to ");
      // The names run from after " to " up to the next space. In "  # Add --x to a/b to c" the
      // first " to " is at 11, so three characters from 15 are taken: "a/b".
      const auto names = std::string_view(line).substr(to + 4, line.find(' ', to + 4) - to - 4);
      // For "a/b" s goes 0, 2, 4. The last name has no slash after it, so min puts the end there
      // and the next s passes the size, which ends the loop.
      for (std::size_t s = 0; s <= names.size();) {
        const auto slash = std::min(names.find('/', s), names.size());
        for (const auto& o : options(std::string_view(line).substr(0, to))) {
          // The index makes an entry if the command has not been seen yet; its own line fills in
          // the group later.
          out[std::string(names.substr(s, slash - s))].options.insert(o);
        }
        s = slash + 1;
      }
    } else if (startsWith(line, "  ") && line[2] != ' ') {
      // The name runs from the third column to the next space, or to the end of the line when
      // nothing follows it.
      current = line.substr(2, line.find(' ', 2) - 2);
      out[current].group = group;
      for (const auto& o : options(line)) out[current].options.insert(o);
    } else {
      // A blank or other line ends the command, so that indented text further down is not taken
      // for its continuation.
      current.clear();
    }
  }
  return out;
}

TEST(commandTable, agreesWithTheUsageText) {
  const auto usage = readUsage();
  std::set<std::string> inTable;
  for (const auto& c : commandTable()) {
    const std::string name(c.name);
    inTable.insert(name);
    const auto it = usage.find(name);
    ASSERT_NE(it, usage.end()) << name << " is not in the usage text";
    EXPECT_EQ(it->second.group, c.group) << name;
    std::set<std::string> options;
    for (const auto& o : c.options) options.insert(std::string(o.name));
    // These commands may show --url in the usage text whether or not their rows list it; inserting
    // a name that the set already holds changes nothing.
    if (name == "mcp") options.insert("url");
    if (name == "init" || name == "connect") options.insert("url");
    // The usage text shows a subset (init's --key is left out there); never an option the
    // table lacks.
    for (const auto& o : it->second.options) EXPECT_TRUE(options.count(o)) << name << " --" << o;
  }
  // The other direction. It also catches a wrong name in a "# Add" line, since that makes an entry
  // of its own.
  for (const auto& [name, entry] : usage)
    EXPECT_TRUE(inTable.count(name)) << name << " is not in the table";
}

TEST(commandTable, givesEveryStagedCommandItsHandler) {
  for (const auto& c : commandTable()) {
    // mcp is answered before the stage, by the tool server.
    EXPECT_EQ(c.handler == nullptr, c.name == "mcp") << c.name;
    EXPECT_EQ(handlerFor(c.name), c.handler) << c.name;
  }
  // A row without a handler may only be mcp, so null here also means that help is not a row of the
  // table.
  EXPECT_EQ(handlerFor("help"), nullptr);
}

// The comparison is exact: a command that newly works without a key has to be added to this list,
// and one that starts to need a key has to leave it.
TEST(commandTable, needsAKeyForEveryCommandButTheLocalAndCatalogueOnesAndTheSetUp) {
  std::set<std::string> keyless;
  for (const auto& c : commandTable()) {
    if (c.name != "mcp" && !c.needsKey) keyless.insert(std::string(c.name));
  }
  EXPECT_EQ(keyless, (std::set<std::string>{"brand", "check", "connect", "doctor", "init", "limits",
                                            "render", "serve", "template", "templates"}));
}

TEST(commandHelp, showsEveryPartWithinEightyColumns) {
  for (const auto& c : commandTable()) {
    const std::string help = commandHelp(c);
    const std::string name(c.name);
    std::istringstream in(help);
    std::string line;
    std::string synopsis;
    // The synopsis is everything before the first blank line, joined with spaces so that it can be
    // searched as one string.
    bool inSynopsis = true;
    while (std::getline(in, line)) {
      // Width is counted in code points, since a character outside ASCII takes several bytes.
      EXPECT_LE(codePoints(line), 80u) << name << ": " << line;
      if (line.empty()) inSynopsis = false;
      if (inSynopsis) synopsis += line + " ";
    }
    EXPECT_TRUE(startsWith(synopsis, "Usage: folivane " + name)) << synopsis;
    for (const auto& o : c.options) {
      // In the synopsis, required options bare, the others in brackets, never cut by a wrap.
      std::string form =
          "--" + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value));
      if (!o.required) form = "[" + form + "]";
      EXPECT_NE(synopsis.find(form), std::string::npos) << name << ": " << form;
      // The brackets come off again: "[--title T]" has 11 characters, and 9 from the second give
      // "--title T". The newline and two spaces demand that the option begins a line of its own.
      EXPECT_NE(help.find("\n  " + std::string(form.substr(o.required ? 0 : 1,
                                                           form.size() - (o.required ? 0 : 2)))),
                std::string::npos)
          << name << " does not describe --" << o.name;
    }
    EXPECT_NE(help.find("\nExit status:\n  0  "), std::string::npos) << name;
    EXPECT_NE(help.find("\n  folivane " + name), std::string::npos) << name << " has no example";
    EXPECT_EQ(help.find("--json") != std::string::npos, name != "mcp") << name;
    EXPECT_EQ(help.back(), '\n');
  }
}

}  // namespace
}  // namespace folivane::cli
