// The output schemas of the catalogues against the results the tools shape: every form a tool
// answers with (the compact change results included) conforms, and a schema refuses what no tool
// sends.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcp/catalog.hpp"
#include "mcp/handler.hpp"
#include "mcp/shape.hpp"
#include "ops/diff.hpp"
#include "ops/render.hpp"
#include "tests/support/json_text.hpp"

namespace folivane::mcp {
namespace {

using testing::parsed;

// Every tool of both catalogues, registered as the server registers it.
const std::map<std::string, RegisteredTool, std::less<>>& registered() {
  // The set is built on the first call and kept for the whole run, so the tests share one copy and
  // must not change it, which the const reference ensures. The std::less<> comparator lets a
  // lookup take a string_view without first making a string.
  static const auto tools = [] {
    std::map<std::string, RegisteredTool, std::less<>> out;
    auto c = service::newClient("http://127.0.0.1:9", "k");
    EXPECT_TRUE(c);
    auto local = localMCPTools();
    auto extra = optInMCPTools();
    // EXPECT_ is used here because the ASSERT_ macros return without a value, which a lambda that
    // returns the map does not allow.
    EXPECT_TRUE(local && extra);
    for (auto* list : {&*local, &*extra}) {
      for (auto& definition : *list) {
        // The name is copied first because the definition is moved away on the next line, while
        // both the failure message and the map key still need the name.
        std::string name = definition.name;
        auto tool = RegisteredTool::make(std::move(definition), *c);
        EXPECT_TRUE(tool) << name << ": " << (tool ? "" : tool.error().text());
        // A tool that could not be made is left out, and emplace keeps the first of two tools with
        // one name. Either case also leaves the map short of the count checked in
        // everyToolDeclaresAnObjectSchema.
        if (tool) out.emplace(std::move(name), std::move(*tool));
      }
    }
    return out;
  }();
  return tools;
}

// An unknown tool name both fails the test and gives false. The separate EXPECT_NE matters for the
// refusal table: there false is the expected answer, so a misspelled name would otherwise pass as
// a refusal.
bool conforms(std::string_view tool, const json::Value& value) {
  auto it = registered().find(tool);
  EXPECT_NE(it, registered().end()) << tool;
  return it != registered().end() && it->second.conforms(value);
}

TEST(outputSchema, everyToolDeclaresAnObjectSchema) {
  // The count covers both catalogues together, so adding or removing a tool means changing it
  // here. Without it an empty map would pass the loop below, which would then check nothing.
  ASSERT_EQ(registered().size(), 10U);
  for (const auto& [name, tool] : registered()) {
    SCOPED_TRACE(name);
    const json::Value& schema = tool.definition().outputSchema;
    ASSERT_TRUE(schema.isObject());
    EXPECT_EQ(at(schema, "type"), json::Value("object"));
    // Listed only to sessions with typed results.
    EXPECT_TRUE(at(tool.definition().listing(), "outputSchema").isNull());
    EXPECT_EQ(at(tool.definition().listing(true), "outputSchema"), schema);
  }
}

// The full document object that takes the place of the DOC marker in the tables below.
constexpr const char* kDoc =
    R"({"id":"doc_1","title":"Report","visibility":"link","status":"active","current_version":2,"updated_at":"2027-01-01T10:00:00Z"})";

// Puts `doc` in place of each DOC marker in the pattern, so that the document is written once. The
// match is case-sensitive, so the member name "document" and the id "doc_1" stay as they are.
std::string with(std::string_view pattern, std::string_view doc = kDoc) {
  std::string out(pattern);
  // The search starts again from the beginning after each replacement, so the inserted text must
  // not itself contain DOC, or the loop would not end.
  for (std::size_t at = out.find("DOC"); at != std::string::npos; at = out.find("DOC"))
    out.replace(at, 3, doc);
  return out;
}

// One tool can answer in several unlike forms, such as a page of items, a single object or a short
// form, and its one schema has to accept them all. A new form of an answer needs its own row here.
TEST(outputSchema, acceptsEveryFormOfEveryToolsResult) {
  const struct {
    const char* tool;
    std::string value;
  } cases[] = {
      {"folivane_catalog",
       R"({"items":[{"slug":"report","name":"Report","title":"A report","description":"d","category":"docs"}],"next_offset":null})"},
      {"folivane_catalog", R"({"items":[],"next_offset":null})"},
      {"folivane_catalog",
       R"({"template":{"slug":"report","name":"Report","title":"T","description":"d","category":"docs","urls":{"exemplar":"https://x.invalid/e.html"}}})"},
      {"folivane_catalog",
       R"({"url":"https://x.invalid/guidelines.md","rules":["a","b","c"],"limits":{"document_bytes":5242880,"files":100}})"},
      {"folivane_catalog",
       R"({"urls":{"css":"https://x.invalid/brand.css","json":"https://x.invalid/brand.json"}})"},
      {"folivane_documents",
       with(R"({"document":DOC,"url":"https://x.invalid/d/doc_1","role":"owner"})")},
      {"folivane_documents", with(R"({"document":{},"url":null,"role":null})")},
      {"folivane_documents", with(R"({"items":[DOC,DOC],"next_before":"c2"})")},
      {"folivane_documents", R"({"items":[],"next_before":null})"},
      // A new document with a link, a revision in conflict, and the short form of a long answer.
      {"folivane_publish",
       with(
           R"({"conflict":false,"document":DOC,"document_url":"https://x.invalid/d/doc_1","link":{"expires_at":null,"id":"lnk_1","label":"Review"},"published":true,"url":"https://x.invalid/l/t","version":1,"warning_count":7,"warnings":[{"code":"missing_title","message":"m"},{"code":null,"message":""}]})")},
      {"folivane_publish",
       with(
           R"({"conflict":true,"document":DOC,"document_url":"https://x.invalid/d/doc_1","published":false,"version":3,"warning_count":0,"warnings":[]})")},
      {"folivane_publish",
       R"({"conflict":false,"document":{"current_version":1,"id":"doc_1"},"document_url":null,"link":{"id":"lnk_1"},"published":true,"url":null,"version":1})"},
      {"folivane_links",
       R"({"items":[{"expires_at":null,"id":"lnk_1","label":"Review","pinned_version":null,"revoked_at":null,"views":3}],"next_offset":1})"},
      {"folivane_links",
       R"({"link":{"expires_at":"2027-02-01T00:00:00Z","id":"lnk_2","label":"Second","url":"https://x.invalid/l/u"}})"},
      {"folivane_links", R"({"link":{"expires_at":null,"id":"lnk_2","url":null}})"},
      {"folivane_links", R"({"link":{"id":"lnk_2","revoked_at":"2027-01-01T10:00:00Z"}})"},
      {"folivane_reviews",
       R"({"items":[{"author":"Reviewer","id":"c1","parent_id":null,"preview":"x","resolved_at":null,"truncated":false,"version":1}],"next_offset":null,"untrusted_reviewer_text":true})"},
      {"folivane_reviews",
       R"({"comment":{"author":{"name":"R"},"body":"x","id":"c1","parent_id":null,"resolved_at":null,"version":1},"next_text_offset":2000,"untrusted_reviewer_text":true})"},
      // resolve and reopen: the service's answer as it came, and its short form.
      {"folivane_reviews",
       R"({"comment":{"body":"x","created_at":"t","id":"c1","resolved_at":"2027-01-01T10:00:00Z"},"document_id":"doc_1"})"},
      {"folivane_reviews", R"({"comment":{"id":"c1","resolved_at":null}})"},
      {"folivane_activity",
       R"({"document_id":"doc_1","last_viewed_at":null,"links":{"items":[{"id":"lnk_1","label":"Review","last_viewed_at":null,"revoked":false,"views":0}],"next_offset":null},"unique_viewers":0,"views":0})"},
      {"folivane_versions",
       R"({"items":[{"bytes":120,"created_at":"2027-01-01T10:00:00Z","current":true,"label":null,"number":1}],"next_offset":null})"},
      {"folivane_versions", with(R"({"document":DOC})")},
      {"folivane_versions", R"({"document":{"current_version":null,"id":"doc_1"}})"},
      {"folivane_check",
       R"({"bytes":2719,"error_count":1,"errors":[{"code":"missing_entry","message":"m"}],"files":5,"limits_source":"free-tier offline defaults; publishing checks current account limits","ok":false,"warning_count":0,"warnings":[]})"},
      {"folivane_diff",
       R"({"added":[{"path":"a.css","size":3}],"after":{"bytes":9,"entry":"index.html","files":2,"path":"./site"},"before":{"bytes":6,"entry":"index.html","files":1,"version":2},"changed":[{"after":6,"before":3,"path":"index.html","patch":"@@ -1 +1 @@"}],"different":true,"removed":[],"unchanged":{"bytes":0,"files":0}})"},
      {"folivane_diff",
       R"({"added":[],"after":{"bytes":0,"entry":null,"files":0,"version":3},"before":{"bytes":0,"entry":null,"files":0,"version":2},"changed":[],"different":true,"not_listed":{"added":0,"changed":40,"removed":0},"patches_not_shown":2,"removed":[],"unchanged":{"bytes":0,"files":0}})"},
  };
  // The trace names the tool and prints the value, since the rows share one check. EXPECT_ lets
  // the remaining rows run after one has failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.value);
    EXPECT_TRUE(conforms(c.tool, parsed(c.value)));
  }
}

// The rows are near misses of accepted forms: a missing member, an unlisted one, a wrong type or a
// number out of range. For example, next_offset may be null or 1 but not 0, views may be 0 but not
// -1, and a publish answer with two warnings conforms while one with six does not.
TEST(outputSchema, refusesWhatNoToolSends) {
  const struct {
    const char* tool;
    std::string value;
  } cases[] = {
      {"folivane_catalog", R"({})"},
      {"folivane_catalog", R"({"items":[],"next_offset":null,"extra":1})"},
      {"folivane_catalog", R"({"items":[],"next_offset":0})"},
      {"folivane_catalog", R"({"urls":{"css":"c"}})"},
      {"folivane_documents", with(R"({"document":DOC,"url":"u"})")},
      {"folivane_documents",
       with(R"({"document":DOC,"url":"u","role":"owner"})", R"({"id":"d","title":5})")},
      {"folivane_publish", with(R"({"document":DOC,"document_url":"u","warnings":[]})")},
      {"folivane_publish",
       with(
           R"({"document":DOC,"document_url":"u","warning_count":6,"warnings":[{"code":"a","message":"m"},{"code":"a","message":"m"},{"code":"a","message":"m"},{"code":"a","message":"m"},{"code":"a","message":"m"},{"code":"a","message":"m"}]})")},
      {"folivane_links", R"({"link":{"id":"l","body":"x"}})"},
      {"folivane_links", R"({"items":[{"id":"l","views":-1}],"next_offset":null})"},
      {"folivane_reviews", R"({"items":[],"next_offset":null})"},
      {"folivane_reviews", R"({"comment":{"id":5,"body":"x"}})"},
      {"folivane_reviews", R"({"document_id":"doc_1"})"},
      {"folivane_activity", R"({"views":3})"},
      {"folivane_versions", R"({"items":[{"number":1.5}],"next_offset":null})"},
      {"folivane_check", R"({"ok":true})"},
      {"folivane_diff",
       R"({"added":[{"path":"a"}],"removed":[],"changed":[],"unchanged":{"files":0,"bytes":0},"before":{"entry":null,"files":0,"bytes":0},"after":{"entry":null,"files":0,"bytes":0},"different":true})"},
  };
  // The values are still valid JSON; what must turn them away is the schema and not the parser.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.value);
    EXPECT_FALSE(conforms(c.tool, parsed(c.value)));
  }
}

// The tables above are written by hand and could drift from the code. Here the values come from
// the shaping functions themselves, so a member added to a result but not to its schema fails this
// test.
TEST(outputSchema, acceptsTheShapingFunctionsOwnResults) {
  // A publish whose whole answer is over the cap falls back to its short form, which conforms.
  json::Object document = asObject(parsed(kDoc));
  // The title alone is kResultCap characters long, so the answer around it is bound to be over the
  // cap.
  document["title"] = std::string(kResultCap, 't');
  document["urls"] = parsed(R"({"shell":"https://x.invalid/d/doc_1"})");
  json::Object answer{{"version", 1}, {"published", true}, {"conflict", false}};
  answer.emplace("document", json::Value(std::move(document)));
  // Both functions are given a copy of `answer`, which keeps it whole for the second call and for
  // the warnings added further down.
  const json::Value full = compactPublish(json::Value(answer));
  const json::Value fallback = publishResult(json::Value(answer));
  // If the two were equal, the short form would not have been reached and the two checks below
  // would test the same value twice.
  ASSERT_NE(fallback, full);
  EXPECT_TRUE(conforms("folivane_publish", full));
  EXPECT_TRUE(conforms("folivane_publish", fallback));
  // A complete warning, one without a message and one that is not an object: whatever the service
  // sends in the list, the shaped result has to conform.
  answer["warnings"] = parsed(R"([{"code":"a","message":"m"},{"code":"b"},5])");
  EXPECT_TRUE(conforms("folivane_publish", compactPublish(json::Value(answer))));

  // The render report as the tool sends it: the report and the members the tool adds.
  ops::renderReport report;
  report.url = report.finalUrl = "http://127.0.0.1:1/";
  report.domContentLoadedMs = 12.4;
  // The findings cover both cases of the optional place: two name a file and a line, while the
  // console one has neither.
  report.findings.push_back({"missing", "error", "gone.css", "index.html", 3});
  report.findings.push_back({"console", "warning", "w", std::nullopt, std::nullopt});
  report.findings.push_back({"navigation", "error", "left", "index.html", 9});
  report.omitted["console"] = 12;
  json::Value shaped = ops::reportJSON(report);
  // `out` refers into `shaped`, so each assignment below changes the value that the next check
  // sees, and the changes add up.
  json::Object& out = *shaped.object();
  out["findings_omitted"] = 0;
  out["untrusted_page_text"] = true;
  EXPECT_TRUE(conforms("folivane_render", shaped));
  // The picture member has two accepted forms, an object with the size or a text that says why
  // there is none. The next assignment replaces the object with the text.
  out["picture"] = parsed(R"({"width":1280,"height":800})");
  EXPECT_TRUE(conforms("folivane_render", shaped));
  out["picture"] = "none: the page's picture stayed over 1 MiB when scaled down";
  EXPECT_TRUE(conforms("folivane_render", shaped));
  out["_picture"] = "iVBORw0KGgo=";  // taken out by the handler before the check
  EXPECT_FALSE(conforms("folivane_render", shaped));

  // The two sides are named differently on purpose, one by its version and the other by its path,
  // and the schema has to accept either.
  ops::diffReport diff;
  diff.before.version = 2;
  diff.before.entry = "index.html";
  diff.after.path = "./site";
  diff.changed.push_back({"index.html", 3, 6, std::string("@@ -1 +1 @@\n")});
  // An added file has no size from before, so -1 stands in that place, and it has no patch.
  diff.added.push_back({"a.css", -1, 3, std::nullopt});
  EXPECT_TRUE(conforms("folivane_diff", ops::diffJson(diff)));
}

TEST(outputSchema, errorResultsCarryNoStructuredContent) {
  const RegisteredTool& check = registered().at("folivane_check");
  // The typed context is the one that matters most here, since structured content belongs to such
  // sessions; an error must leave it out there too.
  for (const bool typed : {false, true}) {
    callContext context{std::make_shared<service::CancelToken>(), {}, typed};
    // The arguments are valid JSON with a path of the wrong type, so the call is refused for its
    // content and not for its syntax.
    const toolResult refused = check.call(context, R"({"path":5})");
    EXPECT_TRUE(refused.isError);
    EXPECT_TRUE(refused.structured.isNull());
  }
  // mcpResult takes a value or an error, and the other pointer is null.
  const Error e = problem("not_found", "Document not found", 5);
  EXPECT_TRUE(mcpResult(nullptr, &e).structured.isNull());
  // A text of kResultCap characters is already too large as a result. The structured part must go
  // together with the text, or the oversized value would still be sent by the other way.
  const json::Value big(std::string(kResultCap, 'x'));
  const toolResult replaced = mcpResult(&big, nullptr);
  EXPECT_EQ(replaced.text, kTooLargeText);
  EXPECT_TRUE(replaced.structured.isNull());
}

}  // namespace
}  // namespace folivane::mcp
