/*
 * Checks the hints that help a user correct a command line, and the wording that says why a path
 * cannot be used. Some tests call the hint functions directly; those for ignored options first
 * pass the words through parse, because the hint is worked out from the parsed options and the
 * command's table row. Others run whole command lines with and without a terminal and compare the
 * error text, where the hint is the only difference allowed. The path tests work on real files in
 * a temporary folder.
 */
#include "cli/hints.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "cli/run.hpp"
#include "tests/support/run_cli.hpp"
#include "tests/support/temp_folder.hpp"

namespace folivane::cli {
namespace {

using testing::Outcome;
using testing::runWith;

// An empty result means no suggestion. "del" begins only delete, while "li" begins list, link and
// links and so suggests none of them. "lnks" is one letter away from links but two edits from
// link, and the nearer word wins.
TEST(nearestWord, typosSwapsCaseAndUniquePrefixes) {
  // A list of the test's own, so the results do not shift when a command is added to the real
  // table.
  const std::vector<std::string_view> commands = {"publish", "update", "list",  "link",
                                                  "links",   "delete", "stats", "help"};
  const struct {
    std::string_view typed, expected;
  } cases[] = {
      {"publsh", "publish"},
      {"pubilsh", "publish"},
      {"PUBLISH", "publish"},
      {"upadte", "update"},
      {"lst", "list"},
      {"lnks", "links"},
      {"del", "delete"},
      {"stat", "stats"},
      {"frobnicate", ""},
      {"x", ""},
      {"", ""},
      {"li", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestWord(c.typed, commands), c.expected) << c.typed;
}

// Options read by the same other command share one hint, in the plural. The id is copied from the
// command line if there is one, otherwise ID stands for it. The parser stores a version number as
// version_, but the hint writes --version, the form that a user types.
TEST(hints, ignoredOptionsNameTheCommandThatReadsThem) {
  const struct {
    std::vector<std::string> args;
    // The whole text with its newline, or empty when there is nothing to say.
    std::string expected;
  } cases[] = {
      {{"update", "doc_1", "site", "--title", "New"},
       "hint: update ignores --title; it is read by folivane set doc_1 --title New\n"},
      {{"update", "doc_1", "site", "--link", "Z", "--expires", "1d"},
       "hint: update ignores --link and --expires; they are read by folivane link doc_1 --link Z "
       "--expires 1d\n"},
      // A value or an argument that would need quoting is not copied into the suggestion.
      {{"update", "doc 1", "site", "--title", "Q3 report"},
       "hint: update ignores --title; it is read by folivane set ID --title ...\n"},
      {{"update", "doc_1", "site", "--indexable", "false"},
       "hint: update only checks --indexable; it is applied by folivane set doc_1 --indexable "
       "false\n"},
      {{"publish", "site", "--expires", "14d", "--path-token"},
       "hint: publish ignores --expires and --path-token without --link LABEL\n"},
      {{"check", "site", "--title", "T"},
       "hint: check ignores --title; it is read by folivane publish site --title T\n"},
      {{"whoami", "--now"}, "hint: whoami ignores --now; it is read by folivane delete ID --now\n"},
      {{"get", "doc_1", "--version_", "2"},
       "hint: get ignores --version; it is read by folivane diff doc_1 --version 2\n"},
      // Read, or global: nothing to say.
      {{"publish", "site", "--title", "T", "--link", "L", "--expires", "1d", "--json"}, ""},
      {{"update", "doc_1", "site", "--label", "v2", "--url", "https://x.invalid"}, ""},
      {{"preview", "doc_1", "--version", "2"}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << c.args[0];
    // The first positional is the command. Both checks are fatal because the parsed options and
    // the row are dereferenced below.
    const commandDoc* command = findCommand(parsed->args[0]);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(ignoredOptionHints(*command, *parsed), c.expected) << c.args[0];
  }
}

// The error line is the same in every run. An unknown command is compared with the commands, an
// unknown option with option names, also those of other commands, and words such as rollback get
// an answer by meaning instead of by spelling.
TEST(hints, followTheErrorLineOnlyOnATerminalAndWithoutJson) {
  const struct {
    std::vector<std::string> args;
    std::string error, hint;
  } cases[] = {
      {{"publsh", "site"},
       "error usage: Unknown command; run folivane --help\n",
       "hint: did you mean publish?\n"},
      {{"rollback", "doc_1"},
       "error usage: Unknown command; run folivane --help\n",
       "hint: to undo a change, make an earlier version the active one: folivane activate doc_1 "
       "VERSION (folivane versions doc_1 lists them)\n"},
      {{"Revert"},
       "error usage: Unknown command; run folivane --help\n",
       "hint: to undo a change, make an earlier version the active one: folivane activate ID "
       "VERSION (folivane versions ID lists them)\n"},
      {{"publish", "site", "--titel", "T"},
       "error usage: Unknown option --titel\n",
       "hint: did you mean --title?\n"},
      {{"publish", "site", "-title", "T"},
       "error usage: Unknown option -title\n",
       "hint: did you mean --title?\n"},
      // Not an option of list, but of another command.
      {{"list", "--expire", "1d"},
       "error usage: Unknown option --expire\n",
       "hint: did you mean --expires?\n"},
      {{"list", "--limit"},
       "error usage: --limit needs a value\n",
       "hint: --limit takes a value: --limit VALUE, or --limit=VALUE when the value begins with "
       "--\n"},
      {{"list", "--json=yes"},
       "error usage: --json takes no value\n",
       "hint: --json is a flag: give it without =\n"},
      {{"frobnicate"}, "error usage: Unknown command; run folivane --help\n", ""},
      // A terminal's control characters never reach it from the command line.
      {{"rollback", "doc\x1b[2J"},
       "error usage: Unknown command; run folivane --help\n",
       "hint: to undo a change, make an earlier version the active one: folivane activate ID "
       "VERSION (folivane versions ID lists them)\n"},
  };
  for (const auto& c : cases) {
    // The same words are run twice, and only the error text may differ: a script that reads the
    // status or the output sees no change on a terminal.
    const Outcome plain = runWith(c.args, false);
    EXPECT_EQ(plain.err, c.error) << c.args[0];
    const Outcome shown = runWith(c.args, true);
    EXPECT_EQ(shown.err, c.error + c.hint) << c.args[0];
    EXPECT_EQ(shown.status, plain.status);
    EXPECT_EQ(shown.out, plain.out);
    // With --json a terminal must make no difference. In the case of --limit without a value the
    // added word is not swallowed as that value, because a separate value may not begin with two
    // dashes.
    std::vector<std::string> withJson = c.args;
    withJson.push_back("--json");
    EXPECT_EQ(runWith(withJson, true).err, runWith(withJson, false).err) << c.args[0];
  }
}

// Asking for help on an unknown topic is no failure, so the hint stands alone without an error
// line, and the usage text is still printed to the output.
TEST(hints, helpForATopicThatIsNoCommand) {
  EXPECT_EQ(runWith({"help", "publsh"}, true).err, "hint: did you mean publish?\n");
  EXPECT_EQ(runWith({"help", "undo"}, true).err,
            "hint: to undo a change, make an earlier version the active one: folivane activate "
            "ID VERSION (folivane versions ID lists them)\n");
  EXPECT_EQ(runWith({"help", "publsh"}, false).err, "");
  EXPECT_EQ(runWith({"help", "publish"}, true).err, "");
  EXPECT_EQ(runWith({"help", "publsh"}, true).out, std::string(usageText()));
  const commandDoc* activate = findCommand("activate");
  ASSERT_NE(activate, nullptr);
  std::string help = commandHelp(*activate);
  // The help is wrapped, so a line may end inside the phrase; turning newlines into spaces lets
  // the search find it anyway.
  std::replace(help.begin(), help.end(), '\n', ' ');
  EXPECT_NE(help.find("this is how a change is undone"), std::string::npos) << help;
}

TEST(hints, wrongArgumentCountShowsTheSynopsis) {
  // The same code, text and exit status that required gives for a wrong count.
  const Error wrong = problem("usage", "Wrong number of arguments; run folivane --help", 2);
  // The count leaves out the command itself: update with doc_1 has one argument. Optional
  // arguments turn the expected number into a range, as diff shows with "1 or 2".
  EXPECT_EQ(failureHints(wrong, {"update", "doc_1"}),
            "hint: folivane update <id> <path> takes 2 arguments, 1 given (folivane help "
            "update)\n");
  EXPECT_EQ(failureHints(wrong, {"diff"}),
            "hint: folivane diff <id> [<path>] takes 1 or 2 arguments, 0 given (folivane help "
            "diff)\n");
  EXPECT_EQ(failureHints(wrong, {"get", "a", "b"}),
            "hint: folivane get <id> takes 1 argument, 2 given (folivane help get)\n");
}

// The words of an example command line up to a pipe, a redirection or a comment, with quotes
// taken off.
std::vector<std::string> exampleWords(std::string_view example) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  // True once a word has begun, even if it holds no characters yet, so that a pair of empty quotes
  // still counts as a word.
  bool any = false;
  for (const char c : example) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else if (!quoted && !any && (c == '|' || c == '#' || c == '>' || c == '<')) {
      break;
    } else {
      word += c;
      any = true;
    }
  }
  // The last word has no space after it to push it. After a break nothing is pending, so nothing
  // is added.
  if (any) out.push_back(word);
  return out;
}

// Keeps the help honest: an example that gives an option its command does not read would produce a
// hint here.
TEST(hints, everyExampleOfTheHelpReadsEveryOptionItGives) {
  for (const auto& command : commandTable()) {
    if (command.name == "mcp") continue;  // the tool server refuses other options itself
    for (const auto example : command.examples) {
      std::vector<std::string> words = exampleWords(example);
      ASSERT_GE(words.size(), 2u) << example;
      ASSERT_EQ(words[0], "folivane") << example;
      // parse expects the words after the program's name.
      words.erase(words.begin());
      auto parsed = parse(words);
      ASSERT_TRUE(parsed) << example;
      EXPECT_EQ(ignoredOptionHints(command, *parsed), "") << example;
    }
  }
}

// The first two errors mean that nothing is there, the other two that something is there but
// cannot be read.
TEST(pathReason, namesWhatStopsThePath) {
  EXPECT_EQ(pathReason(ENOENT), "does not exist");
  EXPECT_EQ(pathReason(ENOTDIR), "does not exist (a part of the path is not a folder)");
  EXPECT_EQ(pathReason(EACCES), "is not readable (permission denied)");
  EXPECT_EQ(pathReason(EIO), "is not readable (input/output error)");
}

class pathTroubleTest : public testing::TempFolderTest {};

TEST_F(pathTroubleTest, namesThePathAndWhy) {
  const std::string file = root_ + "/page.html";
  std::ofstream(file) << "<title>x</title>";
  // The result begins with the path as it was given; an empty string means that the path can be
  // read.
  EXPECT_EQ(pathTrouble(root_ + "/missing"), root_ + "/missing does not exist");
  EXPECT_EQ(pathTrouble(file + "/below"),
            file + "/below does not exist (a part of the path is not a folder)");
  EXPECT_EQ(pathTrouble(file), "");
  EXPECT_EQ(pathTrouble(root_), "");
  // Escape and bell each come out as U+FFFD, so a path cannot send control sequences to the
  // terminal; the printable characters between them stay.
  EXPECT_EQ(pathTrouble(std::string(root_) + "/\x1b]0;x\x07"),
            root_ + "/\xEF\xBF\xBD]0;x\xEF\xBF\xBD does not exist");
  if (::geteuid() != 0) {  // the superuser reads everything
    const std::string locked = root_ + "/site/private";
    ASSERT_EQ(::mkdir((root_ + "/site").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
    // The folder asked about is readable itself. The trouble lies one level down, and the text
    // names that inner folder.
    EXPECT_EQ(pathTrouble(root_ + "/site"), locked + " is not readable (permission denied)");
    ::chmod(locked.c_str(), 0755);
  }
}

}  // namespace
}  // namespace folivane::cli
