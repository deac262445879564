/*
 * Checks the text and exit statuses the command line produces: results through emit, errors
 * through report, and the early answers of main. An Output over a string captures what is written,
 * and one over a file descriptor lets a real write fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/build_config.hpp"
#include "cli/output.hpp"
#include "cli/run.hpp"

namespace folivane::cli {
namespace {

TEST(emit, writesIndentedJsonWithoutHtmlEscapes) {
  std::string text;
  Output out(&text);
  options o;
  // The members are given as b, a and come out in key order. Markup characters stay as they are
  // here, while report escapes them in its JSON.
  const json::Value v(json::Object{{"b", "<&>"}, {"a", json::Array{}}});
  ASSERT_TRUE(emit(out, v, o, "human"));  // not a terminal: JSON
  EXPECT_EQ(text, "{\n  \"a\": [],\n  \"b\": \"<&>\"\n}\n");
}

TEST(emit, reportsAFailedWrite) {
  // On Linux, writes to this device fail with "no space left", which gives a dependable write
  // error.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Output out(fd);
  options o;
  const Status s = emit(out, json::Value(json::Object{}), o);
  ::close(fd);
  ASSERT_FALSE(s);
  // The error is not a command-line one, yet its record still carries the general code
  // "operational".
  EXPECT_FALSE(s.error().isCli());
  EXPECT_EQ(s.error().record().Code, "operational");
}

TEST(report, writesALineOrOneJsonObject) {
  const Error e = problem("usage", "a <b> & c", 2);
  std::string plain;
  Output p(&plain);
  EXPECT_EQ(report(e, {"get"}, p), 2);
  EXPECT_EQ(plain, "error usage: a <b> & c\n");

  std::string js;
  Output j(&js);
  // A "--json" after "--" still selects JSON here, although parse treats the same word as a plain
  // argument.
  EXPECT_EQ(report(e, {"get", "--", "--json"}, j), 2);
  EXPECT_EQ(js, R"({"error":{"code":"usage","message":"a \u003cb\u003e \u0026 c"}})"
                "\n");

  std::string other;
  Output q(&other);
  // An error without a code of its own is reported as operational with status 1, while the usage
  // error above keeps its 2.
  EXPECT_EQ(report(Error::plain("disk full"), {}, q), 1);
  EXPECT_EQ(other, "error operational: disk full\n");
}

TEST(run, answersVersionAndHelpFirst) {
  const struct {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{}, false},
      {{"help"}, false},
      {{"help", "anything"}, false},
      {{"-h"}, false},
      {{"frobnicate", "--help"}, false},
      {{"--version"}, true},
      {{"-v"}, true},
      {{"list", "--version"}, true},
      {{"--version", "--help"}, true},
      {{"get", "x", "--version"}, true},
  };
  for (const auto& c : cases) {
    std::string out;
    std::string err;
    Output o(&out);
    Output e(&err);
    EXPECT_EQ(main(c.args, o, e), 0);
    EXPECT_EQ(out, c.version ? std::string(kVersion) + "\n" : std::string(usageText()));
    EXPECT_EQ(err, "");
  }
}

TEST(usageText, hasFiftySevenLines) {
  const std::string_view u = usageText();
  // Pins the length of the text, so adding or removing a line means updating this count.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 57);
  // Twelve bytes: nine for the name and space, three for the dash in UTF-8.
  EXPECT_EQ(u.substr(0, 12), "Folivane \xe2\x80\x94");
  EXPECT_EQ(u.back(), '\n');
}

}  // namespace
}  // namespace folivane::cli
