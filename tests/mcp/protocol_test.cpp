/*
 * Feeds single lines of JSON-RPC text to an in-process MCP server and compares the answers byte
 * for byte or as parsed JSON. Most tests go through a Fixture, whose server has the real tool
 * definitions but hands accepted calls to a recorder, so `seen` shows whether a call got past the
 * checks. The negotiated protocol revision is state of the server: a test that depends on it sends
 * initialize first and takes a fresh Fixture for each revision. The last tests go below the
 * server, to one registered tool, the raw JSON scanners and the line reader on a pipe.
 */
#include "mcp/protocol.hpp"
#include "base/build_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mcp/rawjson.hpp"
#include "mcp/server.hpp"
#include "tests/support/json_text.hpp"

namespace folivane::mcp {
namespace {

using testing::parsed;

// What the stand-in dispatch saw of one call.
struct Seen {
  std::string tool;
  // The decoded arguments written anew in compact form, so white space from the request is gone
  // and an expected value must be spelled the way the writer spells it.
  std::string args;
  std::string userAgent;
  // Kept only to compare addresses. It owns nothing and may dangle once the call is over, so it
  // must not be dereferenced.
  const service::CancelToken* token = nullptr;
};

// The real local tools, dispatching to a recorder instead of the service.
struct Fixture {
  // Gains one entry per dispatched call and is not reset by the Fixture; a test that loops over
  // cases clears it itself.
  std::vector<Seen> seen;
  service::client shared;
  // Its dispatch captures `this`, so a Fixture must stay where it was built: one moved elsewhere
  // would still record into the old object. Declared last, the server is destroyed first, while
  // `seen` and `shared` still exist.
  std::unique_ptr<Server> server;

  // `answer` is what each dispatched call returns. An error Result here makes the tool itself
  // fail, which is different from arguments refused before dispatch.
  explicit Fixture(Result<json::Value> answer = json::Value(json::Object{{"ok", true}})) {
    auto c = service::newClient("http://127.0.0.1:9", "k");
    EXPECT_TRUE(c);
    shared = *c;
    // The dispatch ignores the client it is given, so no tool call sends anything to the address
    // above.
    auto made = newMCPServer(
        shared, [this, answer](const service::client&, const service::callOptions& call,
                               std::string_view name, const json::Object& args, const ProgressFn&) {
          seen.push_back(Seen{std::string(name), json::compact(json::Value(args)), call.userAgent,
                              call.cancel.get()});
          return answer;
        });
    EXPECT_TRUE(made);
    server = std::move(*made);
  }

  std::string answer(std::string_view line) {
    auto a = server->handleLine(line);
    return a ? *a : std::string("<none>");
  }

  // The tool result text of a tools/call answer.
  json::Value call(std::string_view tool, std::string_view argsMember) {
    // `argsMember` is pasted straight after the closing quote of the name, so it must be empty or
    // start with a comma: `,"arguments":{}` ends the line as `"name":"x","arguments":{}}}`.
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                             std::string(tool) + "\"" + std::string(argsMember) + "}}";
    // The whole answer object comes back, id included; callers pick `result` out of it.
    return parsed(answer(line));
  }
};

// The id is sent back when the message is an object with a usable one, and is null otherwise:
// `{"jsonrpc":"2.0","id":1}` is refused under 1, an unclosed ping under null because its text
// never parsed. Notifications stay unanswered even with bad params, and so do messages that are
// themselves answers.
TEST(Server, answersMalformedMessagesWithJSONRPCErrors) {
  Fixture f;
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"5", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"null",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","method":7})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: name must be a text"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"folivane_prepare_upload"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: folivane_prepare_upload"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":[1]})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
       "<none>"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "<none>"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m"}})", "<none>"},
  };
  // One server takes all the cases in turn, so this also shows that a bad line does not spoil the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(f.answer(c.line), c.answer);
  }
  EXPECT_TRUE(f.seen.empty());
}

// 12345678901234567890 is above the signed 64-bit range and a double cannot hold it exactly, so an
// id has to be copied as text rather than read as a number and printed again. 1E2 passes because
// its value is whole, while 1.5 is refused.
TEST(Server, echoesRequestIdentifiersUnchanged) {
  Fixture f;
  const struct {
    const char* id;
    const char* echoed;  // nullptr: refused as an invalid request
  } cases[] = {
      {"0", "0"},
      {"-7", "-7"},
      {"12345678901234567890", "12345678901234567890"},
      {"1E2", "1E2"},
      {R"("0")", R"("0")"},
      {R"("")", R"("")"},
      // Texts go back byte for byte, escapes and all, never written anew.
      {R"("a<b")", R"("a<b")"},
      {R"("\u00e9x")", R"("\u00e9x")"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("a\/b")", R"("a\/b")"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("\ud83d\ude00\ud83d")", R"("\ud83d\ude00\ud83d")"},
      {R"("\udc00x")", R"("\udc00x")"},
      {"null", nullptr},
      {"true", nullptr},
      {"1.5", nullptr},
      {"{}", nullptr},
      {"[1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The spaces around the id must not come back: the echoed text is the value alone.
    const std::string got =
        f.answer(R"({"jsonrpc":"2.0","id": )" + std::string(c.id) + R"( ,"method":"ping"})");
    if (c.echoed) {
      EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":)" + std::string(c.echoed) + R"(,"result":{}})");
    } else {
      EXPECT_EQ(
          got,
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
    }
  }
}

TEST(Server, answersLoneSurrogatesWithTheRequestsOwnId) {
  Fixture f;
  // A text cut in the middle of an emoji, as JSON.stringify writes it, in the arguments and in
  // the tool name: the call is answered, under its id.
  const json::Value a = parsed(f.answer(
      R"({"jsonrpc":"2.0","id":"q\ud83d","method":"tools/call","params":{"name":"folivane_documents","arguments":{"before":"ab\ud83d"}}})"));
  // Parsing the answer turns the lone half of the surrogate pair into U+FFFD, the bytes EF BF BD.
  // The arguments handed to the dispatch, checked below, hold the same replacement.
  EXPECT_EQ(text(at(a, "id")), "q\xEF\xBF\xBD");
  EXPECT_EQ(at(at(a, "result"), "isError"), json::Value(false));
  ASSERT_EQ(f.seen.size(), 1U);
  EXPECT_EQ(f.seen[0].args, "{\"before\":\"ab\xEF\xBF\xBD\"}");
  EXPECT_EQ(
      f.answer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x\udfff"}})"),
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: "
      "x\xEF\xBF\xBD\"}}");
}

TEST(Server, readsALineWithoutItsByteOrderMark) {
  Fixture f;
  EXPECT_EQ(f.answer("\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A mark with nothing after it counts as a blank line, which is skipped without an answer
  // instead of being a parse error.
  EXPECT_EQ(f.answer("\xEF\xBB\xBF"), "<none>");
  EXPECT_EQ(f.answer("  \t"), "<none>");
  // Only at the start of the line: anywhere else it is not white space.
  EXPECT_EQ(f.answer("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\xEF\xBB\xBF"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// A listed revision is answered with itself; an unknown or empty one gets 2025-11-25 instead of an
// error, leaving it to the client whether to go on. The same server answers every initialize here,
// so a repeated one outside a batch is not refused.
TEST(Server, negotiatesTheProtocolVersionWithoutFailing) {
  Fixture f;
  const struct {
    const char* asked;
    const char* answered;
  } cases[] = {
      {R"("2025-11-25")", "2025-11-25"}, {R"("2025-06-18")", "2025-06-18"},
      {R"("2025-03-26")", "2025-03-26"}, {R"("2024-11-05")", "2024-11-05"},
      {R"("1999-01-01")", "2025-11-25"}, {R"("")", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const json::Value a = parsed(f.answer(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" +
        std::string(c.asked) + R"(,"capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
    const json::Value& r = at(a, "result");
    EXPECT_EQ(text(at(r, "protocolVersion")), c.answered);
    EXPECT_EQ(json::compact(at(r, "capabilities")), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(json::compact(at(r, "serverInfo")),
              R"({"name":"folivane","version":")" + std::string(kVersion) + R"("})");
    EXPECT_EQ(text(at(r, "instructions")), kInstructions);
  }
}

TEST(Server, refusesAnInitializeWithoutATextVersion) {
  Fixture f;
  constexpr const char* kRefused =
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: protocolVersion must be a text"}})";
  // Null params are treated like absent ones: they reach the check of protocolVersion and do not
  // get the "params must be an object" error that an array gets.
  for (const char* params :
       {"", R"(,"params":null)", R"(,"params":{})", R"(,"params":{"protocolVersion":5})",
        R"(,"params":{"protocolVersion":null})",
        R"(,"params":{"protocolVersion":["2025-06-18"]})"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(
        f.answer(R"({"jsonrpc":"2.0","id":2,"method":"initialize")" + std::string(params) + "}"),
        kRefused);
  }
}

TEST(Server, listsEveryToolAtOnce) {
  Fixture f;
  // No handshake first: a request before initialize is answered all the same.
  const json::Value a = parsed(
      f.answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{"cursor":null}})"));
  const json::Object& result = asObject(at(a, "result"));
  EXPECT_EQ(result.size(), 1U);  // no nextCursor
  const json::Array& tools = asItems(at(at(a, "result"), "tools"));
  // Order counts as well as number: the first and last names are checked by position, so adding or
  // moving a tool means changing these lines.
  ASSERT_EQ(tools.size(), 8U);
  EXPECT_EQ(text(at(tools[0], "name")), "folivane_catalog");
  EXPECT_EQ(text(at(tools[7], "name")), "folivane_check");
  for (const auto& t : tools) {
    EXPECT_TRUE(at(t, "inputSchema").isObject());
    EXPECT_TRUE(at(t, "annotations").isObject());
  }
  // Both requests use the same id, so the full lines can be compared: a null cursor must mean the
  // same as no cursor.
  EXPECT_EQ(
      f.answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"),
      f.answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{"cursor":null}})"));
  // No cursor was ever given out, so none can be continued.
  for (const char* cursor : {R"("x")", R"("")", "2", "{}"}) {
    SCOPED_TRACE(cursor);
    // An empty text is refused too; only null or absence asks for the first page.
    EXPECT_EQ(
        f.answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{"cursor":)" +
                 std::string(cursor) + "}}"),
        R"({"jsonrpc":"2.0","id":"l","error":{"code":-32602,"message":"Invalid params: unknown cursor"}})");
  }
}

TEST(Server, answersBatchesOnlyOnTheRevisionThatHasThem) {
  // Six elements: a ping, a notification, a tool call, a bare number, an unknown method and an
  // initialize. Only the notification goes unanswered, so five answers are expected, in the order
  // of the requests. The initialize is refused under its own id 4, even though it names the
  // revision that allows batches.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"( {"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"( {"jsonrpc":"2.0","id":"c\u0041","method":"tools/call","params":{"name":"folivane_documents","arguments":{"limit":2}}},)"
      R"( 5, {"jsonrpc":"2.0","id":3,"method":"nope"},)"
      R"( {"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
  // Sets the server's revision for the lines that follow; the answer itself is dropped. `version`
  // is pasted in without escaping.
  const auto initialize = [](Fixture& f, const char* version) {
    f.answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
             std::string(version) + R"("}})");
  };
  {
    Fixture f;  // before the handshake
    EXPECT_EQ(f.answer(batch), refused);
  }
  // 2024-11-05 is older than 2025-03-26 and is refused as well, so support is tied to that one
  // revision and not to a range.
  for (const char* later : {"2025-06-18", "2025-11-25", "2024-11-05"}) {
    SCOPED_TRACE(later);
    Fixture f;
    initialize(f, later);
    EXPECT_EQ(f.answer(batch), refused);
    EXPECT_TRUE(f.seen.empty());
  }
  Fixture f;
  initialize(f, "2025-03-26");
  EXPECT_EQ(
      f.answer(batch),
      R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
      R"({"jsonrpc":"2.0","id":"c\u0041","result":{"content":[{"text":"{\"ok\":true}","type":"text"}],"isError":false}},)"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}},)"
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}},)"
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}}])");
  ASSERT_EQ(f.seen.size(), 1U);
  EXPECT_EQ(f.seen[0].args, R"({"limit":2})");
  // Only notifications and answers: nothing at all. An empty batch is one invalid request.
  EXPECT_EQ(
      f.answer(
          R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":9,"result":{}}])"),
      "<none>");
  EXPECT_EQ(f.answer(" [ ] "), refused);
  // An unclosed array fails as a whole: the complete ping inside it is not answered.
  EXPECT_EQ(f.answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

TEST(Server, validatesArgumentsBeforeDispatch) {
  Fixture f;
  const auto resultText = [](const json::Value& answer) {
    const json::Value& r = at(answer, "result");
    EXPECT_EQ(asItems(at(r, "content")).size(), 1U);
    EXPECT_EQ(text(at(asItems(at(r, "content"))[0], "type")), "text");
    return text(at(asItems(at(r, "content"))[0], "text"));
  };
  const auto isError = [](const json::Value& answer) {
    return at(at(answer, "result"), "isError");
  };
  // For arguments that are not an object at all. `kSchema` below is for an object that breaks the
  // tool's schema, so the two texts show which check refused the call.
  constexpr const char* kSmall =
      R"({"error":{"code":"invalid_arguments","message":"Expected a small JSON object"}})";
  constexpr const char* kSchema =
      R"({"error":{"code":"invalid_arguments","message":"Arguments do not match the tool schema"}})";
  // Absent and null arguments both stand for `{}`. That is why folivane_documents runs with null,
  // while folivane_check with null gets the schema error and not `kSmall`. For a whole-number
  // field the value decides, not the spelling: version 2.0 is dispatched and 1.5 is refused.
  const struct {
    const char* tool;
    const char* args;  // the "arguments" member as written, or empty for none
    const char* text;  // nullptr: dispatched
  } cases[] = {
      {"folivane_documents", "", nullptr},
      {"folivane_documents", R"(,"arguments":null)", nullptr},
      {"folivane_documents", R"(,"arguments":{})", nullptr},
      {"folivane_documents", R"(,"arguments":[])", kSmall},
      {"folivane_documents", R"(,"arguments":"x")", kSmall},
      {"folivane_documents", R"(,"arguments":5)", kSmall},
      {"folivane_check", R"(,"arguments":null)", kSchema},
      {"folivane_publish", R"(,"arguments":{"path":"p","upload_id":"u"})", kSchema},
      {"folivane_versions", R"(,"arguments":{"action":"activate","document_id":"d","version":1.5})",
       kSchema},
      {"folivane_versions", R"(,"arguments":{"action":"activate","document_id":"d","version":2.0})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + c.args);
    // All cases share one Fixture, so without this the size check below would count earlier calls.
    f.seen.clear();
    const json::Value a = f.call(c.tool, c.args);
    if (c.text) {
      EXPECT_EQ(resultText(a), c.text);
      EXPECT_EQ(isError(a), json::Value(true));
      EXPECT_TRUE(f.seen.empty());
    } else {
      EXPECT_EQ(resultText(a), R"({"ok":true})");
      EXPECT_EQ(isError(a), json::Value(false));
      ASSERT_EQ(f.seen.size(), 1U);
      EXPECT_EQ(f.seen[0].tool, c.tool);
    }
  }
}

TEST(Server, hasToolsFailAsResultsNotProtocolErrors) {
  // Only the code and the message reach the result text; the third argument leaves no trace in it.
  Fixture f(problem("not_found", "Document not found", 5));
  const json::Value a = f.call("folivane_documents", R"(,"arguments":{"document_id":"d"})");
  EXPECT_EQ(
      json::compact(at(a, "result")),
      R"({"content":[{"text":"{\"error\":{\"code\":\"not_found\",\"message\":\"Document not found\"}}","type":"text"}],"isError":true})");
  // The connection goes on.
  EXPECT_EQ(f.answer(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(Server, typesResultsAndListingsFromRevision20250618On) {
  // Serves both as the canned answer and as the expected bytes. It is parsed and written back
  // before the comparison, so it must stay compact, with its members in the order the writer
  // emits.
  constexpr std::string_view kCheck =
      R"({"bytes":1,"error_count":0,"errors":[],"files":1,"limits_source":"x","ok":true,"warning_count":0,"warnings":[]})";
  constexpr std::string_view kCall =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"folivane_check","arguments":{"path":"p"}}})";
  // Leaves the result and the message open, so that the caller can add `structuredContent` before
  // the closing `}}`.
  const auto resultLine = [](std::string_view text, bool isError) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)" +
           json::compact(json::Value(std::string(text))) + R"(,"type":"text"}],"isError":)" +
           (isError ? "true" : "false");
  };
  const std::string refused =
      R"({"error":{"code":"invalid_response","message":"The service's answer does not have the documented form"}})";
  const struct {
    const char* revision;  // nullptr: no handshake
    bool typed;
  } cases[] = {{nullptr, false},
               {"2024-11-05", false},
               {"2025-03-26", false},
               {"2025-06-18", true},
               {"2025-11-25", true}};
  std::string untypedListing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision ? c.revision : "no handshake");
    Fixture f(parsed(kCheck));
    Fixture odd(json::Value(json::Object{{"ok", true}}));  // an answer no schema allows
    for (Fixture* one : {&f, &odd}) {
      if (c.revision) {
        one->answer(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
            std::string(c.revision) + R"("}})");
      }
    }
    const std::string listing = f.answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    const json::Value listed = parsed(listing);
    for (const auto& t : asItems(at(at(listed, "result"), "tools"))) {
      EXPECT_EQ(at(t, "outputSchema").isObject(), c.typed) << text(at(t, "name"));
    }
    if (!c.typed) {
      // Old sessions see one and the same listing, without output schemas.
      if (untypedListing.empty()) untypedListing = listing;
      EXPECT_EQ(listing, untypedListing);
    }
    // Old sessions get today's bytes; typed ones the same with the structured content after.
    EXPECT_EQ(f.answer(kCall), resultLine(kCheck, false) +
                                   (c.typed ? ",\"structuredContent\":" + std::string(kCheck) + "}}"
                                            : std::string("}}")));
    // A typed session replaces an answer that breaks the output schema with an error result,
    // without structured content. An older session passes the same answer through unchecked.
    EXPECT_EQ(odd.answer(kCall), c.typed ? resultLine(refused, true) + "}}"
                                         : resultLine(R"({"ok":true})", false) + "}}");
  }
}

TEST(RegisteredTool, boundsDecodesAndValidatesInThatOrder) {
  auto c = service::newClient("http://127.0.0.1:9", "k");
  ASSERT_TRUE(c);
  auto tools = localMCPTools();
  ASSERT_TRUE(tools);
  std::vector<Seen> seen;
  auto tool = RegisteredTool::make(
      (*tools)[1], *c,
      [&](const service::client&, const service::callOptions& call, std::string_view name,
          const json::Object& args, const ProgressFn&) {
        seen.push_back(Seen{std::string(name), json::compact(json::Value(args)), call.userAgent,
                            call.cancel.get()});
        return Result<json::Value>(json::Value(json::Object{}));
      });
  ASSERT_TRUE(tool);
  callContext context{std::make_shared<service::CancelToken>(), {}};

  // Arguments text as long as a whole message line may be (padded with white space) is decoded
  // and used.
  std::string padded = R"({"limit":3)";
  // The opening text has 10 characters, so 16384 - 10 - 1 = 16373 spaces and the brace make
  // exactly 16384.
  padded += std::string(16384 - padded.size() - 1, ' ') + "}";
  ASSERT_EQ(padded.size(), 16384U);
  EXPECT_FALSE(tool->call(context, padded).isError);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].args, R"({"limit":3})");
  EXPECT_EQ(seen[0].userAgent, "folivane-mcp/" + std::string(kVersion));
  // The tool must pass on the very token of the context, or cancelling the context would not reach
  // the running call.
  EXPECT_EQ(seen[0].token, context.cancel.get());

  // (No longer text can arrive: the line that carries it is at most 16384 bytes.) A truncated or
  // empty text is not an object; a schema failure comes only after.
  for (const char* bad : {"", "{", R"({"limit":)"}) {
    const toolResult refused = tool->call(context, bad);
    EXPECT_TRUE(refused.isError) << bad;
    EXPECT_EQ(refused.text,
              R"({"error":{"code":"invalid_arguments","message":"Expected a small JSON object"}})")
        << bad;
  }
  // `{"limit":0}` is a proper object, so it gets past decoding and is stopped by the schema alone.
  EXPECT_EQ(
      tool->call(context, R"({"limit":0})").text,
      R"({"error":{"code":"invalid_arguments","message":"Arguments do not match the tool schema"}})");
  EXPECT_EQ(seen.size(), 1U);
}

TEST(rawElements, findsEachElementsTextAsWritten) {
  // A bracket inside a text, or after an escaped quote as in `"x\"]"`, must not end an element.
  // The returned views own nothing; here they rest on a string literal, which outlives them.
  const auto got = rawElements(R"( [ 1 , {"a":[2,"]"]}, "x\"]" ,[] ,null] )");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<std::string_view>{"1", R"({"a":[2,"]"]})", R"("x\"]")", "[]", "null"}));
  // An empty array is a success with no elements, unlike the two inputs below, which give no
  // value.
  EXPECT_EQ(rawElements("[]"), std::vector<std::string_view>{});
  EXPECT_FALSE(rawElements(R"({"a":1})"));
  EXPECT_FALSE(rawElements(""));
}

TEST(rawMember, findsAMembersTextAsWritten) {
  const std::string_view doc =
      R"( { "a" : [1, {"id": 2}, "]}"] , "id":12345678901234567890 ,"s":"x\"y", "\u0069d2" : {"k":"v"}, "e":{} } )";
  EXPECT_EQ(rawMember(doc, "id"), "12345678901234567890");
  EXPECT_EQ(rawMember(doc, "a"), R"([1, {"id": 2}, "]}"])");
  EXPECT_EQ(rawMember(doc, "s"), R"("x\"y")");
  EXPECT_EQ(rawMember(doc, "id2"), R"({"k":"v"})");
  EXPECT_EQ(rawMember(doc, "e"), "{}");
  // Only top-level members count; this name occurs only inside the value of id2.
  EXPECT_FALSE(rawMember(doc, "k"));
  // The last of several equal names wins.
  EXPECT_EQ(rawMember(R"({"id":1,"id":2})", "id"), "2");
  EXPECT_FALSE(rawMember("[1]", "id"));
  EXPECT_FALSE(rawMember("", "id"));
}

// A pipe holding the given bytes, its writing end closed.
int pipeWith(std::string_view bytes) {
  // Everything is written before anyone reads, so the bytes must fit the pipe's buffer or the
  // write blocks forever. The largest use here is 32779 bytes, under the usual 64 KiB on Linux.
  // The caller owns the returned descriptor and closes it.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(LineReader, boundsEachLine) {
  const std::string limit(16384, 'x');
  // The bound covers the content without its line ending: `limit` with "\r\n" takes 16386 bytes
  // and still passes. The last line counts although no newline follows it.
  const int fd = pipeWith("a\r\n\n" + limit + "\n" + limit + "\r\nlast");
  LineReader reader(fd, 16384);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    ASSERT_TRUE(line);
    // Two levels: a failed result is an error, a good result holding nothing is the end of input.
    // An empty line is neither and arrives as "".
    if (!*line) break;
    lines.push_back(**line);
  }
  ::close(fd);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", limit, limit, "last"}));

  // One byte too many before a newline, one too many at the end of input, and two too many. The
  // middle case matters because a 16385th byte is still allowed when it is the "\r" of a line
  // ending.
  for (const std::string& over : {limit + "x\n", limit + "x", limit + "xy"}) {
    const int fd2 = pipeWith("ok\n" + over);
    LineReader r2(fd2, 16384);
    auto first = r2.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, "ok");
    auto second = r2.next();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "message_too_large");
    ::close(fd2);
  }
}

}  // namespace
}  // namespace folivane::mcp
