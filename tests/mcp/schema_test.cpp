/*
 * Pins down the tool catalogue and the JSON Schema subset that judges tool arguments. Catalogue
 * text is decoded into tool definitions, `Schema::prepare` turns a definition's input schema into
 * a checker or refuses it, and `accepts` then judges one JSON value. The first tests fix which
 * tools are local, opt-in or hosted only, and in what order; the later ones run tables of
 * arguments through prepared schemas. Those schemas are either the catalogue's own, shared through
 * a map built on first use, or small ones written to exercise single keywords.
 */
#include "mcp/schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mcp/catalog.hpp"
#include "mcp/tools.hpp"
#include "mcp/tools_json.hpp"
#include "tests/support/json_text.hpp"

namespace folivane::mcp {
namespace {

using testing::parsed;

// The prepared input schema of every local tool, by name.
const std::map<std::string, Schema>& schemas() {
  // The lambda runs on the first call only, and later calls return the same map. The map is never
  // deleted, so references into it stay valid until the program ends, whatever the order in which
  // statics are destroyed.
  static const auto* all = [] {
    auto* out = new std::map<std::string, Schema>();
    auto tools = localMCPTools();
    EXPECT_TRUE(tools);
    for (const auto& t : *tools) {
      auto s = Schema::prepare(t.inputSchema);
      EXPECT_TRUE(s) << t.name;
      // `emplace` keeps the first entry for a key, so a repeated tool name would not replace the
      // schema already stored.
      out->emplace(t.name, std::move(*s));
    }
    return out;
  }();
  return *all;
}

// Order is part of the contract: this and later tests pick tools by position, so inserting one in
// the middle moves the indexes they use.
TEST(localMCPTools, listsEightToolsInCatalogueOrder) {
  auto tools = localMCPTools();
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"folivane_catalog", "folivane_documents", "folivane_publish",
                                      "folivane_links", "folivane_reviews", "folivane_activity",
                                      "folivane_versions", "folivane_check"}));
  // Index 2 is `folivane_publish` in the list above. Its local form differs from the catalogue
  // text: `upload_id` is gone and `path` is required, where the text has an empty `required`.
  const toolDefinition& publish = (*tools)[2];
  EXPECT_FALSE(asObject(at(publish.inputSchema, "properties")).contains("upload_id"));
  EXPECT_EQ(json::compact(at(publish.inputSchema, "required")), R"(["path"])");
  for (const auto& t : *tools) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(t.meta.isNull());
    // Only the number of hints is checked for each tool; the names of the four are spelled out for
    // the publish tool in a later test.
    EXPECT_EQ(asObject(t.annotations).size(), 4U);
    EXPECT_EQ(text(at(t.inputSchema, "type")), "object");
    // With this set to false a misspelt or made-up argument is refused instead of being ignored,
    // as `{"unknown":1}` is for `folivane_documents` further down.
    EXPECT_EQ(at(t.inputSchema, "additionalProperties"), json::Value(false));
    // The listing is the JSON form of the definition. When `meta` is null the `_meta` member has
    // to be absent, not written as null.
    const json::Value listing = t.listing();
    EXPECT_EQ(text(at(listing, "name")), t.name);
    EXPECT_FALSE(asObject(listing).contains("_meta"));
  }
}

TEST(optInMCPTools, offersRenderWithAStrictSchema) {
  auto tools = optInMCPTools();
  ASSERT_TRUE(tools);
  // This must be an ASSERT, because the next line indexes the list and an empty one has no element
  // 0.
  ASSERT_EQ(tools->size(), 2U);  // folivane_render, then folivane_diff
  const toolDefinition& render = (*tools)[0];
  EXPECT_EQ(render.name, "folivane_render");
  EXPECT_EQ(asObject(render.annotations).size(), 4U);
  auto schema = Schema::prepare(render.inputSchema);
  ASSERT_TRUE(schema);
  // The first row shows that `path` alone is enough, so the rows that add a width of 199, a height
  // of 4097 or a `url` to it can fail only through that addition.
  const struct {
    const char* arguments;
    bool accepted;
  } cases[] = {
      {R"({"path": "site"})", true},
      {R"({"document_id": "doc_1", "version": 2, "screenshot": true, "full_page": true})", true},
      {R"({"path": "site", "width": 199})", false},
      {R"({"path": "site", "height": 4097})", false},
      {R"({"document_id": "Doc"})", false},
      {R"({"path": "site", "url": "https://example.invalid"})", false},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.arguments);
    ASSERT_TRUE(value);
    EXPECT_EQ(schema->accepts(*value), c.accepted) << c.arguments;
  }
}

// Comparing whole vectors catches a missing route, an extra one, a duplicate and a wrong order at
// once. The expected order is the local tools first, then the opt-in ones, so a new tool needs its
// route at the matching position.
TEST(toolRoutes, routeExactlyTheCataloguesToolsInTheirOrder) {
  auto tools = localMCPTools();
  ASSERT_TRUE(tools);
  auto optIn = optInMCPTools();
  ASSERT_TRUE(optIn);
  std::vector<std::string> listed;
  for (const auto& t : *tools) listed.push_back(t.name);
  for (const auto& t : *optIn) listed.push_back(t.name);
  std::vector<std::string> routed;
  for (const toolRoute& r : toolRoutes()) routed.emplace_back(r.name);
  EXPECT_EQ(routed, listed);
}

TEST(localMCPTools, keepsTheHostedOnlyPartsOutOfTheCatalogueTextOnly) {
  // The same three-tool text goes through both functions. Plain decoding keeps all three, which
  // shows that the filtering belongs to `localMCPTools` and not to the decoder.
  auto all = decodeCatalogue(R"([
    {"name":"folivane_prepare_upload","description":"d","inputSchema":{"type":"object"},"_meta":{"k":1}},
    {"name":"folivane_publish","description":"d","inputSchema":{"type":"object",
      "properties":{"path":{"type":"string"},"upload_id":{"type":"string"}},"required":[]}},
    {"name":"other","description":"d","inputSchema":{"type":"object","required":[]}}])");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3U);
  auto local = localMCPTools(R"([
    {"name":"folivane_prepare_upload","description":"d","inputSchema":{"type":"object"},"_meta":{"k":1}},
    {"name":"folivane_publish","description":"d","inputSchema":{"type":"object",
      "properties":{"path":{"type":"string"},"upload_id":{"type":"string"}},"required":[]}},
    {"name":"other","description":"d","inputSchema":{"type":"object","required":[]}}])");
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 2U);
  // `upload_id` has been taken out of `properties` and `required` has changed from `[]` to
  // `["path"]`. The members come out in sorted order, so `type` is last here although it is first
  // in the input.
  EXPECT_EQ(json::compact((*local)[0].inputSchema),
            R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})");
  // This tool also starts with an empty `required` and keeps it, so the added `path` is tied to
  // the publish tool and not to empty lists in general.
  EXPECT_EQ(json::compact((*local)[1].inputSchema), R"({"required":[],"type":"object"})");

  // In turn: a top level that is no array, an item that is no object, an item without
  // `inputSchema`, a name that is a number, and text that breaks off. One bad item fails the whole
  // list; it is not skipped to return a shorter one.
  for (const char* bad : {"{}", "[1]", R"([{"name":"x","description":"d"}])",
                          R"([{"name":1,"description":"d","inputSchema":{}}])", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(localMCPTools(bad));
  }
}

TEST(localMCPTools, carriesTheDescriptionsAndAnnotations) {
  auto tools = localMCPTools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(
      (*tools)[0].description,
      "Find authoring templates, guidelines, or the default brand before building a document. "
      "Returns summaries or reference URLs, not file contents.");
  // The hints are expected in alphabetical order because the compact writer sorts members.
  EXPECT_EQ(
      json::compact((*tools)[2].annotations),
      R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})");
  // Ten is also the page size that `mcpPage` uses when the arguments give no limit, so the
  // advertised default and the paging code have to change together.
  EXPECT_EQ(json::compact(at(at(at((*tools)[0].inputSchema, "properties"), "limit"), "default")),
            "10");
}

TEST(Schema, acceptsAndRefusesArgumentsOfTheCatalogue) {
  // Many rows sit on either side of a limit: `limit` passes at 20 and fails at 0 and 21, `offset`
  // passes at 2147483647, the largest signed 32-bit value, and fails one above it. Leaving `limit`
  // out is fine, but an explicit null is refused. An empty `slug` passes, so a tool that needs a
  // real one cannot rely on the schema for that.
  const struct {
    const char* tool;
    // These are raw literals, so the `\n` in `"abc\n"` reaches the JSON parser as an escape and
    // the id ends in a real newline. That row guards against a `$` that also matches just before a
    // final newline, as it does in some regex engines.
    const char* args;
    // Whether a number is an integer depends on its value, not its spelling: version 2.0 passes
    // and 1.5 fails. A boolean does not count as a number, so `true` fails too.
    bool ok;
  } cases[] = {
      {"folivane_catalog", R"({"kind":"brand"})", true},
      {"folivane_catalog", R"({})", false},
      {"folivane_catalog", R"({"kind":"brands"})", false},
      {"folivane_catalog", R"({"kind":"templates","limit":20,"offset":0})", true},
      {"folivane_catalog", R"({"kind":"templates","limit":0})", false},
      {"folivane_catalog", R"({"kind":"templates","limit":21})", false},
      {"folivane_catalog", R"({"kind":"templates","offset":-1})", false},
      {"folivane_catalog", R"({"kind":"templates","offset":2147483647})", true},
      {"folivane_catalog", R"({"kind":"templates","offset":2147483648})", false},
      {"folivane_catalog", R"({"kind":"templates","limit":"5"})", false},
      {"folivane_catalog", R"({"kind":"templates","limit":null})", false},
      {"folivane_catalog", R"({"kind":"template","slug":""})", true},
      {"folivane_documents", R"({})", true},
      {"folivane_documents", R"({"document_id":"abc_123"})", true},
      {"folivane_documents", R"({"document_id":"Abc"})", false},
      {"folivane_documents", R"({"document_id":""})", false},
      {"folivane_documents", R"({"document_id":"abc\n"})", false},
      {"folivane_documents", R"({"unknown":1})", false},
      {"folivane_publish", R"({"path":"a"})", true},
      {"folivane_publish", R"({"path":"a","upload_id":"u1"})", false},
      {"folivane_publish", R"({"title":"t"})", false},
      {"folivane_publish", R"({"path":"a","annotations":"yes"})", false},
      {"folivane_publish", R"({"path":"a","annotations":true,"base_version":2.0})", true},
      {"folivane_reviews", R"({"action":"read","document_id":"d","text_offset":10000})", true},
      {"folivane_reviews", R"({"action":"read","document_id":"d","text_offset":10001})", false},
      {"folivane_reviews", R"({"action":"delete","document_id":"d"})", false},
      {"folivane_reviews", R"({"document_id":"d"})", false},
      {"folivane_versions", R"({"action":"activate","document_id":"d","version":2.0})", true},
      {"folivane_versions", R"({"action":"activate","document_id":"d","version":1.5})", false},
      {"folivane_versions", R"({"action":"activate","document_id":"d","version":0})", false},
      {"folivane_versions", R"({"action":"activate","document_id":"d","version":true})", false},
      {"folivane_links", R"({"action":"revoke","document_id":"d","link_id":"l_1"})", true},
      {"folivane_activity", R"({"document_id":"d","limit":1})", true},
      {"folivane_check", R"({"path":"x"})", true},
      {"folivane_check", R"({"path":5})", false},
      {"folivane_check", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // `at` throws for a name that is not in the map, so a misspelt tool in the table fails the
    // test and cannot pass as a refusal.
    EXPECT_EQ(schemas().at(c.tool).accepts(parsed(c.args)), c.ok);
  }
}

TEST(Schema, countsCharactersAndAnchorsPatternsAsWritten) {
  const Schema& docs = schemas().at("folivane_documents");
  // 64 characters is the longest id accepted; the second check below appends one more `a` and must
  // fail.
  const std::string id64(64, 'a');
  EXPECT_TRUE(docs.accepts(parsed(R"({"document_id":")" + id64 + R"("})")));
  EXPECT_FALSE(docs.accepts(parsed(R"({"document_id":")" + id64 + R"(a"})")));
  // maxLength 80 counts code points: 80 four-byte characters pass, 81 do not.
  std::string eighty;
  // Each character takes four bytes in UTF-8 and two units in UTF-16, so the finished text has 320
  // bytes or 160 units. A limit of 80 counted in either of those would wrongly refuse it.
  for (int i = 0; i < 80; ++i) eighty += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(docs.accepts(parsed(R"({"before":")" + eighty + R"("})")));
  EXPECT_FALSE(docs.accepts(parsed(R"({"before":")" + eighty + R"(x"})")));

  // A pattern is searched for anywhere in the text unless it carries its own anchors: `b+` finds
  // `bb` inside `abbc` and nothing in `ac`.
  auto unanchored = Schema::prepare(parsed(R"({"pattern":"b+"})"));
  ASSERT_TRUE(unanchored);
  EXPECT_TRUE(unanchored->accepts(parsed(R"("abbc")")));
  EXPECT_FALSE(unanchored->accepts(parsed(R"("ac")")));
  EXPECT_TRUE(unanchored->accepts(parsed("5")));  // pattern applies to texts only
}

TEST(Schema, validatesNestedObjectsOfTheHostedTool) {
  // The hosted-only tool is not served locally, but its schema is part of the catalogue text.
  auto catalogue = decodeCatalogue(kToolCatalogue);
  ASSERT_TRUE(catalogue);
  ASSERT_EQ(catalogue->size(), 9U);
  // In the full text the hosted tool holds index 7, which is where `folivane_check` stands in the
  // local list. Indexes from there on therefore differ between the two lists.
  const toolDefinition& hosted = (*catalogue)[7];
  EXPECT_EQ(hosted.name, "folivane_prepare_upload");
  EXPECT_EQ(json::compact(hosted.meta), R"({"openai/fileParams":["file"]})");
  auto schema = Schema::prepare(hosted.inputSchema);
  ASSERT_TRUE(schema);
  EXPECT_TRUE(
      schema->accepts(parsed(R"({"file":{"download_url":"u","file_id":"f","mime_type":"m"}})")));
  // `file` may be left out altogether; its inner rules bind only when it is given.
  EXPECT_TRUE(schema->accepts(parsed(R"({"document_id":"d"})")));
  // In this refusal and the next two, `file` is present and is an object, so only a check that
  // descends into the nested schema can find the fault.
  EXPECT_FALSE(schema->accepts(parsed(R"({"file":{"download_url":"u"}})")));
  EXPECT_FALSE(schema->accepts(parsed(R"({"file":{"download_url":"u","file_id":"f","x":1}})")));
  EXPECT_FALSE(schema->accepts(
      parsed(R"({"file":{"download_url":"u","file_id":")" + std::string(257, 'f') + R"("}})")));
  EXPECT_FALSE(schema->accepts(parsed(R"({"file":"u"})")));
  // The publish tool of the text still has its hosted property and no required path.
  EXPECT_TRUE(asObject(at((*catalogue)[2].inputSchema, "properties")).contains("upload_id"));
  EXPECT_EQ(json::compact(at((*catalogue)[2].inputSchema, "required")), "[]");
}

TEST(Schema, appliesTheKeywordsOfResultSchemas) {
  // Keywords for arrays say nothing about other values, which is why a text passes `"maxItems":0`
  // when no `type` is given. `const` compares without conversion, so 1 does not equal `true`. An
  // empty schema accepts anything: under `"a":{}` the text `"x"` passes, while the unnamed member
  // `b` has to be an integer.
  const struct {
    const char* schema;
    // The value is JSON text as well, so a text needs its own quotes inside the literal.
    const char* value;
    bool accepted;
  } cases[] = {
      {R"({"const":true})", "true", true},
      {R"({"const":true})", "1", false},
      {R"({"const":{"a":[1]}})", R"({"a":[1]})", true},
      {R"({"items":{"type":"integer"},"minItems":1,"maxItems":2})", "[1,2]", true},
      {R"({"items":{"type":"integer"},"minItems":1,"maxItems":2})", "[]", false},
      {R"({"items":{"type":"integer"},"minItems":1,"maxItems":2})", "[1,2,3]", false},
      {R"({"items":{"type":"integer"},"minItems":1,"maxItems":2})", R"([1,"2"])", false},
      {R"({"items":{"type":"integer"},"maxItems":0})", R"("not an array")", true},
      {R"({"anyOf":[{"type":"string"},{"type":"object","required":["a"]}]})", R"("x")", true},
      {R"({"anyOf":[{"type":"string"},{"type":"object","required":["a"]}]})", R"({"a":1})", true},
      {R"({"anyOf":[{"type":"string"},{"type":"object","required":["a"]}]})", R"({"b":1})", false},
      // anyOf beside the node's own keywords: both apply.
      {R"({"type":"object","anyOf":[{"required":["a"]},{"required":["b"]}]})", "[]", false},
      {R"({"type":"object","anyOf":[{"required":["a"]},{"required":["b"]}]})", R"({"b":0})", true},
      // Members not named by properties: each must conform to additionalProperties.
      {R"({"properties":{"a":{}},"additionalProperties":{"type":"integer"}})", R"({"a":"x","b":2})",
       true},
      {R"({"properties":{"a":{}},"additionalProperties":{"type":"integer"}})", R"({"b":"2"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    auto schema = Schema::prepare(parsed(c.schema));
    // A schema that cannot be prepared ends the whole test here, and the rows after it are not
    // run.
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->accepts(parsed(c.value)), c.accepted);
  }
}

// Refusing at preparation matters because a keyword that was silently skipped would leave a
// checker that accepts more than its schema says.
TEST(Schema, refusesKeywordsItCannotApply) {
  // Three kinds of fault are mixed here: keywords that are not supported (`minLength`, `$ref`,
  // `not`), known keywords with an unusable value (an empty `anyOf`, a negative or fractional
  // count, a broken pattern), and a schema that is no object. Some sit inside `properties`,
  // `items` or `additionalProperties`, so preparation has to walk the nested schemas too.
  for (const char* bad : {R"({"type":"object","minLength":1})", R"({"type":"strange"})",
                          R"({"pattern":"("})", R"({"additionalProperties":{"type":"odd"}})",
                          R"({"properties":{"a":{"$ref":"#"}}})", R"({"maxLength":-1})", R"([])",
                          R"({"anyOf":[]})", R"({"anyOf":{"type":"string"}})", R"({"items":[{}]})",
                          R"({"maxItems":1.5})", R"({"minItems":-1})", R"({"items":{"not":{}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Schema::prepare(parsed(bad)));
  }
  // `description`, `default` and `title` are allowed because they put no condition on a value.
  // `type` may be a list, and then matching one of its entries is enough.
  auto annotated = Schema::prepare(
      parsed(R"({"type":["string","null"],"description":"d","default":"x","title":"t"})"));
  ASSERT_TRUE(annotated);
  // A default-constructed `json::Value` is null, which the list names; the number 1 below matches
  // neither entry.
  EXPECT_TRUE(annotated->accepts(json::Value()));
  EXPECT_FALSE(annotated->accepts(json::Value(1)));
}

}  // namespace
}  // namespace folivane::mcp
