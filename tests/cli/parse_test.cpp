/*
 * Checks how the words of a command line become an options value and how that value is read
 * afterwards. parse sorts words into positionals, flags and options with values, or returns a
 * usage error with exit status 2. Some faults pass parse and are refused only when the value is
 * read, such as a number that is not positive. The tests of integer and fields fill in the values
 * directly, so they do not depend on parse.
 */
#include <gtest/gtest.h>

#include "cli/options.hpp"

namespace folivane::cli {
namespace {

using Args = std::vector<std::string>;

TEST(parse, readsFlagsValuesAndPositionals) {
  // A value may begin with one dash, as -5 does. "--title=" gives an empty value, which still
  // counts as given.
  auto o = parse({"publish", "dir", "--title=", "--label", "-5", "--json", "--label", "L2"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->args, (Args{"publish", "dir"}));
  EXPECT_EQ(o->value("title"), "");
  EXPECT_TRUE(o->has("title"));
  EXPECT_EQ(o->value("label"), "L2");              // a repeated option keeps its last value
  EXPECT_EQ(o->all("label"), (Args{"-5", "L2"}));  // and every value, for those read so
  EXPECT_EQ(o->all("title"), (Args{""}));
  EXPECT_TRUE(o->all("viewport").empty());
  EXPECT_TRUE(o->flag("json"));
}

// The word means two things. After a command that takes a version number it needs a value, stored
// as version_; before any command it is the flag that asks for the program's version, and the 3
// after it becomes a positional.
TEST(parse, treatsTheVersionOptionByPosition) {
  auto number = parse({"preview", "abc", "--version", "3"});
  ASSERT_TRUE(number);
  EXPECT_EQ(number->value("version_"), "3");
  EXPECT_FALSE(number->flag("version"));

  auto rendered = parse({"render", "--document", "doc_1", "--version", "2", "--full-page"});
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->value("version_"), "2");
  EXPECT_TRUE(rendered->flag("full-page"));

  auto shortForm = parse({"download", "abc", "-v", "7"});
  ASSERT_TRUE(shortForm);
  EXPECT_EQ(shortForm->value("version_"), "7");

  auto diff = parse({"diff", "abc", "--version", "4", "--against", "2", "--patch", "--exit-code"});
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->value("version_"), "4");
  EXPECT_EQ(diff->value("against"), "2");
  EXPECT_TRUE(diff->flag("patch") && diff->flag("exit-code"));

  auto flag = parse({"--version", "3", "preview", "abc"});
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->flag("version"));
  EXPECT_EQ(flag->args, (Args{"3", "preview", "abc"}));

  auto empty = parse({"preview", "abc", "--version="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value("version_"), "");
  // An empty number gets through parse and is refused here. The message is built from the stored
  // name, hence the underscore.
  EXPECT_EQ(empty->integer("version_").error().text(), "--version_ must be a positive integer");
}

// The double dash itself is dropped, and everything after it is a positional, even a word that is
// spelled like a known option.
TEST(parse, stopsAtDoubleDash) {
  auto o = parse({"get", "--", "-weird-id", "--json"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->args, (Args{"get", "-weird-id", "--json"}));
  EXPECT_FALSE(o->flag("json"));
}

// A flag refuses any "=", even with nothing after it. A separate word that begins with two dashes
// is not taken as a value, so --title followed by --json lacks one.
TEST(parse, refusesWithTheExactMessages) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"-x"}, "Unknown option -x"},
      {{"get", "-"}, "Unknown option -"},
      {{"--frobnicate=1"}, "Unknown option --frobnicate"},
      {{"--json=yes"}, "--json takes no value"},
      {{"--json="}, "--json takes no value"},
      {{"--version=1"}, "--version takes no value"},
      {{"--title", "--json"}, "--title needs a value"},
      {{"--title"}, "--title needs a value"},
      {{"preview", "abc", "--version"}, "--version_ needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto o = parse(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().code(), "usage");
    EXPECT_EQ(o.error().text(), c.message);
    EXPECT_EQ(o.error().exit(), 2);
  }
}

TEST(integer, acceptsOnlyPositiveDecimalIntegers) {
  const struct {
    // Zero can stand for refusal because it is itself not an accepted value.
    const char* text;
    long long value;  // 0: refused
  } cases[] = {
      {"1", 1},   {"+3", 3},  {"010", 10}, {"9223372036854775807", 9223372036854775807LL},
      {"0", 0},   {"-5", 0},  {"", 0},     {"1.5", 0},
      {" 1", 0},  {"1 ", 0},  {"0x10", 0}, {"9223372036854775808", 0},
      {"++1", 0}, {"+-1", 0}, {"abc", 0},
  };
  // One plus sign and leading zeros are allowed, and 010 is ten, not octal eight. The largest
  // 64-bit signed number is accepted, and one more is refused instead of wrapping round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    options o;
    o.values["limit"] = c.text;
    auto n = o.integer("limit");
    if (c.value == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "--limit must be a positive integer");
    } else {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.value);
    }
  }
  options none;
  // An option that was not given is an error as well, so a caller with a default has to ask first
  // whether it is there.
  EXPECT_FALSE(none.integer("limit"));
}

TEST(fields, holdsOnlyTheGivenOptions) {
  options o;
  o.values = {{"title", "T"}, {"label", ""}, {"other", "x"}};
  // The names are separated by spaces. description was not given and is left out, label is kept
  // although empty, and other is not asked for.
  const json::Object f = o.fields("title description label");
  EXPECT_EQ(json::compact(json::Value(f)), R"({"label":"","title":"T"})");
  EXPECT_TRUE(o.fields("description").empty());
}

TEST(required, comparesTheWholeCount) {
  // The count includes the command word, so get with one id makes 2.
  EXPECT_TRUE(required({"get", "x"}, 2));
  const Status wrong = required({"get"}, 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "usage");
  EXPECT_EQ(wrong.error().text(), "Wrong number of arguments; run folivane --help");
  EXPECT_EQ(wrong.error().exit(), 2);
}

}  // namespace
}  // namespace folivane::cli
