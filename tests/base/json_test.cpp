/*
 * Pins down the JSON text that the writer produces and the input that the reader takes. Values are
 * built from Object, Array, Fields and Raw and go out through compact or write, either as one
 * string or in pieces to a sink; text comes in through parse and is looked into with at, member,
 * text and number. Expected strings are spelled out byte by byte, since escaping, member order and
 * number form are all part of the result. The last test sets wellFormed, which judges grammar
 * alone, against parse, which also needs numbers that fit a double.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace folivane::json {
namespace {

// Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range. Negative
// zero loses its sign. Digits beyond those needed to read the same double back become zeros, so
// 12345678901234567890 ends in 7000.
TEST(formatNumber, writesTheShortestECMAScriptForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {3, "3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {9007199254740991, "9007199254740991"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.5e-7, "2.5e-7"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatNumber(c.value), c.text);
  }
}

TEST(write, escapesAsTheProgramDoesEverywhere) {
  const Value v(std::string("<a href=\"x\">&</a>\n\t\x01\x7f \xe2\x80\xa8\xe2\x80\xa9 \\"));
  EXPECT_EQ(compact(v), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\t\u0001)"
                        "\x7f"
                        R"( \u2028\u2029 \\")");
  // Turning escapeHtml off frees only <, > and &. Quotes, control characters and the separators
  // U+2028 and U+2029 stay escaped, and 0x7f is written raw either way.
  auto plain = write(v, {.indent = false, .escapeHtml = false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "\"<a href=\\\"x\\\">&</a>\\n\\t\\u0001\x7f \\u2028\\u2029 \\\\\"");
}

// Each invalid byte becomes one U+FFFD: the three bytes of an encoded surrogate give three, the
// two of an overlong slash give two. The literals are split because a "b" straight after \xff
// would be read as another hex digit.
TEST(write, replacesInvalidUtf8) {
  EXPECT_EQ(compact(Value(std::string("a\xff"
                                      "b\xc3"))),
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"");
  // A surrogate encoded in UTF-8 and an overlong form are invalid too.
  EXPECT_EQ(compact(Value(std::string("\xed\xa0\x80"))),
            "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(compact(Value(std::string("\xc0\xaf"))), "\"\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(write, sortsMapMembersAndKeepsRecordOrder) {
  // Object members come out in byte order, so "B" (0x42) precedes "a" (0x61) and "é" (0xC3) is
  // last. Fields keep the order in which they were given.
  Object o{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(compact(Value(o)), R"({"B":3,"a":2,"b":1,"é":4})");
  Fields f{{"code", "x"}, {"path", nullptr}, {"message", "m"}};
  EXPECT_EQ(compact(Value(f)), R"({"code":"x","path":null,"message":"m"})");
}

TEST(write, indentsWithTwoSpaces) {
  // Empty arrays and objects stay on one line even when indenting.
  Object o{{"a", Array{1, Object{}}}, {"b", Object{{"c", Array{}}}}, {"d", true}};
  auto text = write(Value(o), {.indent = true, .escapeHtml = false});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": []\n  },\n  \"d\": true\n}");
  EXPECT_EQ(*write(Value(Object{}), {.indent = true}), "{}");
}

TEST(write, refusesNumbersThatAreNotFinite) {
  EXPECT_FALSE(write(Value(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(write(Value(Array{std::nan("")})));
}

// Written piece by piece, a value gives exactly the text it gives whole, in pieces of a bounded
// size, so that a long report is never held twice in memory as text.
TEST(write, handsOnPiecesThatMakeTheWholeText) {
  // Each record takes about 100 bytes, so the report runs to roughly half a million and cannot fit
  // in one piece of the size allowed below.
  Array issues;
  for (int i = 0; i < 5000; ++i) {
    issues.push_back(
        Value(Fields{{"code", Value("unsupported_type")},
                     {"path", Value("d/f" + std::to_string(i) + ".bin")},
                     {"message", Value("File extension <is> not on the allowlist.")}}));
  }
  const Value report(Object{{"errors", Value(std::move(issues))}, {"ok", Value(false)}});
  for (const style layout : {style{}, style{.indent = true, .escapeHtml = false}}) {
    // The "\n" added here matches the tail passed to the piecewise write, which must reach the
    // sink as part of the pieces.
    std::string whole = write(report, layout).value() + "\n";
    std::string joined;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    const Status done = write(
        report, layout,
        [&](std::string_view piece) -> Status {
          joined.append(piece);
          ++pieces;
          largest = std::max(largest, piece.size());
          return {};
        },
        "\n");
    ASSERT_TRUE(done);
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 1u);
    // A piece may run past 65536 bytes, but by less than 4096.
    EXPECT_LT(largest, 65536u + 4096u);
  }
}

TEST(write, stopsAtTheSinksFirstFailureAndWritesNothingUnwritable) {
  // At 48 bytes an item this makes some 960,000 bytes, enough for many sink calls, so a count of
  // one shows that writing stopped at the first error.
  Array many(20000, Value("a fairly long text to fill the pieces quickly"));
  int calls = 0;
  const Status failed = write(Value(many), {}, [&](std::string_view) -> Status {
    ++calls;
    return Error::plain("write /dev/stdout: Broken pipe");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "write /dev/stdout: Broken pipe");
  EXPECT_EQ(calls, 1);

  calls = 0;
  // The infinity sits under "z", which is written after the long "a". A writer that found it only
  // on the way would already have handed on pieces, so zero calls means the whole value is checked
  // first.
  const Value bad(
      Object{{"a", Value(many)}, {"z", Value(std::numeric_limits<double>::infinity())}});
  const Status refused = write(bad, {}, [&](std::string_view) -> Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().isCli());
  EXPECT_EQ(calls, 0);
}

TEST(parse, readsEveryNumberAsADouble) {
  auto v = parse(R"({"a": 1, "b": -0, "c": 18446744073709551615, "e": 2.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(number(at(*v, "a")), 1.0);
  // This integer, 2^64 - 1, has no exact double. Both sides round to 2^64.
  EXPECT_EQ(number(at(*v, "c")), 18446744073709551615.0);
  EXPECT_EQ(number(at(*v, "e")), 2.0);
}

TEST(parse, keepsTheLastOfRepeatedMembers) {
  // The later member replaces the earlier one even though its kind differs.
  auto v = parse(R"({"k": 1, "k": {"x": 2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(number(at(at(*v, "k"), "x")), 2.0);
}

TEST(parse, turnsInvalidUtf8IntoReplacementCharacters) {
  auto v = parse(
      "{\"k\": \"a\xff\xfe"
      "b\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(text(at(*v, "k")),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

TEST(parse, readsLoneSurrogateEscapesAsReplacementCharacters) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\uDBFFb")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d")", "\xef\xbf\xbd"},            // an emoji cut in half
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // the whole emoji stays
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then letters
      {R"("\"\ud800")", "\"\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(text(*v), c.text);
  }
  // In member names too, and the rest of the document is read as usual.
  auto o = parse(R"({"\udfff": ["\ud800", 1], "k": "\u00e9"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(compact(*o), "{\"k\":\"\xc3\xa9\",\"\xef\xbf\xbd\":[\"\xef\xbf\xbd\",1]}");
}

TEST(write, writesRawTextAsItStands) {
  // Raw skips both escaping and number formatting: its "<" and its lone surrogate escape stay, and
  // the 20-digit number keeps digits that a double would lose. The ordinary "<" beside it is still
  // escaped.
  const Fields f{{"id", Raw{R"("a<b\ud800")"}}, {"n", Raw{"12345678901234567890"}}, {"x", "<"}};
  EXPECT_EQ(compact(Value(f)), R"({"id":"a<b\ud800","n":12345678901234567890,"x":"\u003c"})");
}

TEST(parse, refusesMalformedInput) {
  // Anything after the first complete value is refused, as in "1 2". "1e400" is good grammar but
  // overflows a double.
  for (const char* bad : {"", " ", "{", "[1,]", "{\"a\":}", "nul", "1 2", "{\"a\":1}}", "'x'",
                          "[\"\\ud800\"]x", "\xff", "1e400"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
  }
}

TEST(parse, boundsNesting) {
  // kMaxDepth itself is still allowed; one more bracket pair is not.
  std::string deep(static_cast<std::size_t>(kMaxDepth), '[');
  deep += std::string(static_cast<std::size_t>(kMaxDepth), ']');
  EXPECT_TRUE(parse(deep));
  EXPECT_FALSE(parse("[" + deep + "]"));
}

TEST(member, matchesExactlyFirstThenIgnoringCase) {
  // In byte order "API_KEY" comes before "api_key", so a single search that ignored case could
  // stop at the wrong one. The exact name has to be tried first.
  Object o{{"API_KEY", "upper"}, {"api_key", "exact"}, {"Api_Url", "mixed"}};
  EXPECT_EQ(text(*member(o, "api_key")), "exact");
  EXPECT_EQ(text(*member(o, "api_url")), "mixed");
  EXPECT_EQ(member(o, "other"), nullptr);
}

TEST(readers, giveEmptyValuesForOtherKinds) {
  // Readers never convert: the string "5" is not the number 5 but reads as 0. Because at gives
  // null for something that is not an object, lookups can be nested without checks between them.
  const Value n(5);
  EXPECT_EQ(text(n), "");
  EXPECT_EQ(number(Value("5")), 0);
  EXPECT_TRUE(asObject(n).empty());
  EXPECT_TRUE(asItems(Value(Object{})).empty());
  EXPECT_TRUE(at(n, "x").isNull());
}

}  // namespace
}  // namespace folivane::json

namespace folivane::json {
namespace {

TEST(wellFormed, judgesTheGrammarWhateverTheNumbers) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"id":1e400})", true},        {R"([-1e-400, 2E+999, 0.5])", true},
      {R"({"a":"1e400 \" x"})", true},  {"  7 ", true},
      {R"({"id":01})", false},          {R"({"id":1.})", false},
      {R"({"id":.5})", false},          {R"({"id":1e})", false},
      {R"({"id":-})", false},           {R"({"id":+1})", false},
      {R"({"id":1e400)", false},        {"{not json", false},
      {R"({"a":"unterminated)", false}, {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wellFormed(text), expected);
  }
  // The same text that passed as well formed above fails here, only because of its number.
  EXPECT_FALSE(parse(R"({"id":1e400})").has_value());
}

}  // namespace
}  // namespace folivane::json
