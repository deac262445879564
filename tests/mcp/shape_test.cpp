/*
 * Checks how service replies are cut down to results small enough for a tool's answer. Members are
 * picked by name, lists are paged, and publish and change results fall back to a smaller form when
 * the larger one would not fit. `mcpResult` then writes a value or an error as compact JSON text,
 * putting a fixed error text in place of anything over the byte cap, and `toolResultJSON` wraps
 * that text with its error flag.
 */
#include "mcp/shape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "tests/support/json_text.hpp"

namespace folivane::mcp {
namespace {

using testing::parsed;

// Comparing written text shows the difference between a member that is null and one that is
// absent. Members are written in sorted order, so the order in which they were added does not
// matter.
std::string written(const json::Value& v) { return json::compact(v); }

TEST(selectFields, copiesOnlyNamedMembersOfObjects) {
  // Anything that is not an object, null included, gives an empty object and not an error.
  EXPECT_EQ(written(selectFields(parsed(R"("text")"), "id")), "{}");
  EXPECT_EQ(written(selectFields(parsed("[1,2]"), "id")), "{}");
  EXPECT_EQ(written(selectFields(json::Value(), "id")), "{}");
  // `label` is asked for but missing, so it is left out; it is not filled in with null.
  EXPECT_EQ(written(selectFields(parsed(R"({"id":"a","x":1})"), "id label")), R"({"id":"a"})");
  // A member that is present with null is copied. The name list may have spaces or tabs between,
  // before and after the names.
  EXPECT_EQ(written(selectFields(parsed(R"({"id":null,"label":"l","z":2})"), " label\tid ")),
            R"({"id":null,"label":"l"})");
}

TEST(mcpPage, pagesLocallyByOffsetAndLimit) {
  // The ids run from 0 to 24. The extra member `x` is there to show that each paged item is
  // reduced to the named fields.
  json::Array items;
  for (int i = 0; i < 25; ++i)
    items.push_back(parsed(R"({"id":)" + std::to_string(i) + R"(,"x":0})"));
  // Fractions are cut off, so offset 3.9 and limit 2.5 give items 3 and 4 and a next offset of 3 +
  // 2 = 5. A limit of 0 counts as not given and yields ten items. Offset 5 with limit 20 ends
  // exactly at 25, so no further page is announced, and an offset at or past the end gives an
  // empty page.
  const struct {
    const char* args;
    int first;
    int count;
    // Compared as written JSON, so `null` here means the JSON null that marks the last page.
    const char* next;
  } cases[] = {
      {"{}", 0, 10, "10"},
      {R"({"offset":20,"limit":10})", 20, 5, "null"},
      {R"({"offset":25})", 0, 0, "null"},
      {R"({"offset":1000})", 0, 0, "null"},
      {R"({"offset":3.9,"limit":2.5})", 3, 2, "5"},
      {R"({"limit":0})", 0, 10, "10"},
      {R"({"offset":5,"limit":20})", 5, 20, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json::Value page = mcpPage(items, asObject(parsed(c.args)), "id");
    const json::Array& got = asItems(at(page, "items"));
    // This has to stop the test on a mismatch, since the loop below indexes `got` up to the
    // expected count.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(written(got[static_cast<std::size_t>(i)]),
                R"({"id":)" + std::to_string(c.first + i) + "}");
    }
    EXPECT_EQ(written(at(page, "next_offset")), c.next);
  }
  EXPECT_EQ(written(mcpPage({}, {}, "id")), R"({"items":[],"next_offset":null})");
}

TEST(compactPublish, keepsWhatTheHostNeeds) {
  const json::Value publicDoc = compactPublish(parsed(R"({
    "version": 1, "published": true, "conflict": false, "extra": 1,
    "document": {"id": "d1", "title": "T", "visibility": "public", "status": "active",
                 "current_version": 1, "updated_at": "u", "owner": "x",
                 "urls": {"shell": "https://s/d/d1"}}})"));
  // The shell address appears twice: as `document_url`, and as `url` because the document is
  // public and there is no link. `extra`, `owner` and `urls` are dropped, and a reply without
  // warnings still gets a zero count and an empty list.
  EXPECT_EQ(
      written(publicDoc),
      R"({"conflict":false,"document":{"current_version":1,"id":"d1","status":"active",)"
      R"("title":"T","updated_at":"u","visibility":"public"},"document_url":"https://s/d/d1",)"
      R"("published":true,"url":"https://s/d/d1","version":1,"warning_count":0,"warnings":[]})");

  const json::Value linked = compactPublish(parsed(R"({
    "document": {"visibility": "public", "urls": {"shell": "https://s/d/d1"}},
    "link": {"id": "l1", "label": "Review", "url": "https://s/l/tok", "expires_at": null, "x": 1}})"));
  // A link's address takes precedence over that of a public document. It moves up to `url` and is
  // not repeated inside `link`.
  EXPECT_EQ(written(at(linked, "url")), R"("https://s/l/tok")");
  EXPECT_EQ(written(at(linked, "link")), R"({"expires_at":null,"id":"l1","label":"Review"})");

  const json::Value linkWithoutURL = compactPublish(parsed(R"({"link": {"id": "l1"}})"));
  // Once there is a link, `url` has to be written even when the link has no address; `contains`
  // tells that null from a missing member.
  EXPECT_TRUE(asObject(linkWithoutURL).contains("url"));
  EXPECT_TRUE(at(linkWithoutURL, "url").isNull());

  const json::Value privateDoc =
      compactPublish(parsed(R"({"link": null, "document": {"visibility": "private"}})"));
  // A null `link` counts as no link, and a private document has no address to share, so both
  // members are absent. `document_url` is null because the input has no `urls`.
  EXPECT_FALSE(asObject(privateDoc).contains("url"));
  EXPECT_FALSE(asObject(privateDoc).contains("link"));
  EXPECT_TRUE(at(privateDoc, "document_url").isNull());
}

TEST(compactPublish, listsFiveWarningsAndCountsAll) {
  std::string warnings = "[";
  for (int i = 0; i < 8; ++i) {
    // The comma goes before every entry but the first. The `std::string` operand makes each `+` a
    // string concatenation and not pointer arithmetic on literals.
    warnings += (i ? "," : "") + std::string(R"({"code":"w)") + std::to_string(i) +
                R"(","message":")" + std::string(300, 'm') + R"("})";
  }
  warnings += "]";
  const json::Value r = compactPublish(parsed(R"({"warnings":)" + warnings + "}"));
  const json::Array& listed = asItems(at(r, "warnings"));
  ASSERT_EQ(listed.size(), 5U);
  // The first five are kept in their order, so the last one listed is `w4` out of `w0` to `w7`.
  EXPECT_EQ(text(at(listed[4], "code")), "w4");
  // Messages are cut from 300 characters to 200, while the count below still covers all eight
  // warnings.
  EXPECT_EQ(text(at(listed[0], "message")).size(), 200U);
  EXPECT_EQ(number(at(r, "warning_count")), 8);

  // Malformed warnings keep their place in the list: a missing code becomes null, a message that
  // is no text becomes empty, and a code of an unexpected type, such as 7, passes through
  // unchanged.
  const json::Value odd = compactPublish(parsed(R"({"warnings":["x",{"message":5},{"code":7}]})"));
  EXPECT_EQ(written(at(odd, "warnings")),
            R"([{"code":null,"message":""},{"code":null,"message":""},{"code":7,"message":""}])");
}

TEST(smallValue, keepsShortScalarsOnly) {
  const std::string edge(kSmallValueBytes - 2, 'x');  // written with its two quotes: the limit
  // Length is measured on the written JSON, not on the text in memory. Each `<` is written as six
  // bytes, and (n / 6 + 1) * 6 is greater than n for every limit n, so that row is refused
  // although the raw text is short.
  const struct {
    json::Value value;
    bool kept;
  } cases[] = {
      {json::Value(), true},
      {json::Value(true), true},
      {json::Value(12345678.5), true},
      {json::Value(edge), true},
      {json::Value(edge + "x"), false},
      {json::Value(std::string(kSmallValueBytes / 6 + 1, '<')), false},  // each written as \u003c
      {json::Value(json::Object{{"a", 1}}), false},
      {json::Value(json::Array{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(written(c.value).substr(0, 40));
    // A refused value is replaced by null whole; no shortened part of it is returned.
    EXPECT_EQ(smallValue(c.value), c.kept ? c.value : json::Value());
  }
  // `x` is named but holds an object, so it stays as null, while the unnamed `z` is absent.
  EXPECT_EQ(written(smallFields(parsed(R"({"id":"d","x":{"deep":1},"n":2,"z":0})"), "id x n")),
            R"({"id":"d","n":2,"x":null})");
}

TEST(changeResult, neverTurnsAChangeIntoAFailure) {
  const json::Value compact = parsed(R"({"comment":{"id":"c1","resolved_at":"t"}})");
  // Under the cap the whole result goes out...
  const json::Value full =
      parsed(R"({"comment":{"id":"c1","resolved_at":"t","body":"b"},"document_id":"d"})");
  EXPECT_EQ(changeResult(full, compact), full);
  // ...over it the compact one, which is a success, not result_too_large.
  json::Value huge = full;
  (*huge.object())["document_id"] = std::string(kResultCap, 'd');
  // The `document_id` alone is as long as the cap, so the full form cannot fit. An error here
  // would tell the caller that a change which did take place had failed.
  const toolResult r = mcpResult(changeResult(huge, compact));
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, R"({"comment":{"id":"c1","resolved_at":"t"}})");
}

TEST(publishResult, fallsBackToWhatChangedWhateverTheServiceSent) {
  // Longer than the 16384-byte cap by itself, so a single copy is enough to push a result over it.
  const std::string big(20000, 'x');
  const json::Value ordinary = parsed(R"({"version":2,"published":true,"conflict":false,
      "document":{"id":"d1","title":"T","visibility":"link","current_version":2,"urls":{"shell":"https://s/d/d1"}},
      "link":{"id":"l1","label":"L","url":"https://s/l/t"}})");
  // While the compact form fits, it is returned unchanged.
  EXPECT_EQ(publishResult(ordinary), compactPublish(ordinary));

  // Every text the compact publish result keeps is too long: what changed still comes back, and
  // a value too long to send is left out rather than cut.
  const json::Value hostile = parsed(R"({"version":2,"published":true,"conflict":false,
      "document":{"id":"d1","title":")" +
                                     big + R"(","visibility":"public","status":")" + big +
                                     R"(","current_version":2,"updated_at":")" + big +
                                     R"(","urls":{"shell":"https://s/d/d1"}},
      "link":{"id":"l1","label":")" + big +
                                     R"(","url":")" + big + R"(","expires_at":")" + big + R"("},
      "warnings":[{"code":")" + big + R"(","message":"m"}]})");
  const toolResult r = mcpResult(publishResult(hostile));
  EXPECT_FALSE(r.isError);
  // The last fallback keeps less than the compact form: short values such as `visibility` go too,
  // and so do the warnings with their count. `url` is null because the link's address is too long,
  // and the document's address is not put in its place.
  EXPECT_EQ(
      r.text,
      R"({"conflict":false,"document":{"current_version":2,"id":"d1"},"document_url":"https://s/d/d1",)"
      R"("link":{"id":"l1"},"published":true,"url":null,"version":2})");
}

TEST(mcpResult, reportsErrorsAsTheirCodeAndMessage) {
  // The third argument does not show up in the written error; only the code and the message do.
  const Error notFound = problem("not_found", "Document not found", 5);
  toolResult r = mcpResult(nullptr, &notFound);
  EXPECT_EQ(r.text, R"({"error":{"code":"not_found","message":"Document not found"}})");
  EXPECT_TRUE(r.isError);

  // A plain error has no code of its own, so it is reported as `operation_failed`.
  const Error plain = Error::plain("disk on fire");
  r = mcpResult(nullptr, &plain);
  EXPECT_EQ(r.text, R"({"error":{"code":"operation_failed","message":"disk on fire"}})");

  // 600 characters of three bytes each are cut to 500 whole characters.
  std::string longText;
  for (int i = 0; i < 600; ++i) longText += "\xE2\x82\xAC";
  const Error big = problem("x", longText, 1);
  r = mcpResult(nullptr, &big);
  const json::Value back = *json::parse(r.text);
  // The text parses back and equals the excerpt, so the cut is made before the JSON is written and
  // does not split a character or an escape.
  EXPECT_EQ(text(at(at(back, "error"), "message")), excerpt(longText, 500));
  EXPECT_EQ(codePoints(text(at(at(back, "error"), "message"))), 500U);

  // With an error, a value is disregarded.
  const json::Value value = parsed(R"({"ok":true})");
  EXPECT_EQ(mcpResult(&value, &notFound).text,
            R"({"error":{"code":"not_found","message":"Document not found"}})");
}

TEST(mcpResult, writesCompactEscapedJSON) {
  const toolResult r = mcpResult(parsed(R"({"b":"<a&b>","a":[1,2.5]})"));
  EXPECT_EQ(r.text, R"({"a":[1,2.5],"b":"\u003ca\u0026b\u003e"})");
  EXPECT_FALSE(r.isError);
}

TEST(mcpResult, capsTheTextAt16384Bytes) {
  EXPECT_EQ(kTooLargeText.size(), 90U);
  // The constant has to equal what the writer would produce for this object, so editing its
  // wording means updating the length above as well.
  EXPECT_EQ(
      kTooLargeText,
      json::compact(parsed(
          R"({"error":{"code":"result_too_large","message":"Use a smaller limit or inspect one item."}})")));
  // {"t":"..."} has 8 bytes around the text.
  const auto sized = [](std::size_t bytes) {
    // `bytes` must be at least 8, because the subtraction below is unsigned and would wrap around.
    json::Object o;
    o.emplace("t", std::string(bytes - 8, 'x'));
    return json::Value(std::move(o));
  };
  // The cap is inclusive: 16384 bytes go out unchanged, and one byte more is replaced.
  const json::Value fits = sized(16384);
  toolResult r = mcpResult(&fits, nullptr);
  EXPECT_EQ(r.text.size(), 16384U);
  EXPECT_FALSE(r.isError);

  const json::Value over = sized(16385);
  r = mcpResult(&over, nullptr);
  EXPECT_EQ(r.text, kTooLargeText);
  EXPECT_TRUE(r.isError);

  // A value that cannot be written is replaced the same way.
  const json::Value infinite(std::numeric_limits<double>::infinity());
  // JSON has no way to write infinity, so writing fails and the caller gets the same error text as
  // for a result that is too long.
  r = mcpResult(&infinite, nullptr);
  EXPECT_EQ(r.text, kTooLargeText);
  EXPECT_TRUE(r.isError);
}

TEST(toolResultJSON, holdsOneTextItemAndARealFlag) {
  // The result text is carried as a JSON string even when it is JSON itself, so `{}` stays quoted
  // and is not nested as an object.
  EXPECT_EQ(json::compact(toolResultJSON(toolResult{"{}", true, {}})),
            R"({"content":[{"text":"{}","type":"text"}],"isError":true})");
  EXPECT_EQ(json::compact(toolResultJSON(toolResult{"x", false, {}})),
            R"({"content":[{"text":"x","type":"text"}],"isError":false})");
}

}  // namespace
}  // namespace folivane::mcp
