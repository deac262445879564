/*
 * Feeds browser events to Findings and checks both the findings it reports and the commands it
 * gives about paused requests. Events come from two sources: written by hand through `replay`,
 * which records the commands, or read from a recorded stream through `replayed`, which counts the
 * refusals. In both, the events go in one by one in their order and outcome() is read afterwards.
 * The browser counts lines and columns from 0 and the findings from 1, so the expected places are
 * one higher than those in the events.
 */
#include "ops/findings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ops/page_origin.hpp"

namespace folivane::ops {
namespace {

// Files are named relative to this address: ".../abc/app.js" is told as "app.js", and the address
// itself as "index.html".
constexpr const char* kPage = "http://127.0.0.1:4000/abc/";

// A page's findings fed from events written as the browser writes them; the commands it sends
// are recorded.
struct replay {
  // Declared before `findings`, so that it exists before the object whose callbacks write to it.
  // Those callbacks hold `this`, so a replay has to stay where it was built; a copy would still
  // record into the first one.
  std::vector<std::pair<std::string, json::Value>> commands;
  Findings findings;

  // The setup is made by a lambda called on the spot, because the findings need it complete in the
  // initializer list. Its frame "F" is the one the events below name, which makes their document
  // requests those of the page itself.
  explicit replay(bool offline = true, bool published = false)
      : findings(
            [offline, published] {
              findingsSetup s;
              s.frameId = "F";
              s.pageURL = kPage;
              s.origin = "http://127.0.0.1:4000";
              s.offline = offline;
              s.published = published;
              return s;
            }(),
            pageRequests{[this](const std::string& id) { record("letGo", id); },
                         [this](const std::string& id) { record("refuse", id); },
                         [this](const std::string& id) { record("answerNoContent", id); },
                         [this] { record("stopConsole", ""); },
                         [this] { record("stopViolations", ""); }}) {}

  // The two stop commands concern no single request and are recorded with an empty id.
  void record(std::string_view what, const std::string& id) {
    commands.emplace_back(std::string(what), json::Value(id));
  }

  // ASSERT_ leaves only this function, so after a malformed event the test is marked failed and
  // goes on without that event.
  void feed(std::string_view method, std::string_view params) {
    auto v = json::parse(params);
    ASSERT_TRUE(v) << params;
    findings.event(method, *v);
  }
  std::size_t sent(std::string_view method) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : commands) n += c.first == method;
    return n;
  }
};

// Builds the event of a request held back until it is answered. `id` is what the commands refer
// to, while `networkId` ties it to the Network events with that requestId; it is empty where there
// are none.
std::string paused(std::string_view id, std::string_view url, std::string_view type,
                   std::string_view networkId) {
  return R"({"requestId":")" + std::string(id) + R"(","request":{"url":")" + std::string(url) +
         R"("},"frameId":"F","resourceType":")" + std::string(type) + R"(","networkId":")" +
         std::string(networkId) + R"("})";
}

// The script request n2 is announced before it is paused, and that event alone carries the place
// in app.js. When the request is refused as i2, the finding takes its file and line from there.
TEST(Findings, letsTheDocumentsOwnRequestsGoAndRefusesEveryOtherBeforeItLeaves) {
  replay r;
  r.feed(
      "Network.requestWillBeSent",
      R"({"requestId":"n2","type":"Script","timestamp":1,"request":{"url":"http://127.0.0.1:4001/x"},
             "initiator":{"type":"script","stack":{"callFrames":[{"url":"http://127.0.0.1:4000/abc/app.js","lineNumber":4}]}}})");
  r.feed("Fetch.requestPaused", paused("i1", "http://127.0.0.1:4000/abc/app.js", "Script", "n1"));
  // The host is the page's own but the port differs, which makes it another origin.
  r.feed("Fetch.requestPaused", paused("i2", "http://127.0.0.1:4001/x", "Script", "n2"));
  r.feed("Fetch.requestPaused", paused("i3", "http://10.0.0.1/top", "Document", "n3"));
  r.feed("Fetch.requestPaused", paused("i4", "https://cdn.jsdelivr.net/x.js", "Script", "n4"));
  r.feed("Fetch.requestPaused", paused("i5", "data:image/png;base64,AAAA", "Image", ""));
  // The browser reports a refused request as failed too. This event must add nothing, since the
  // refusal is already a finding.
  r.feed("Network.loadingFailed",
         R"({"requestId":"n2","errorText":"net::ERR_BLOCKED_BY_CLIENT","type":"Script"})");
  // The count is asserted first because the checks below index into the list.
  ASSERT_EQ(r.commands.size(), 5u);
  EXPECT_EQ(r.commands[0].first, "letGo");
  EXPECT_EQ(r.commands[1].first, "refuse");
  EXPECT_EQ(r.commands[1].second, json::Value("i2"));
  EXPECT_EQ(r.commands[2].first, "answerNoContent");  // the document stays
  EXPECT_EQ(r.commands[3].first, "refuse");           // offline: no allowed origin either
  EXPECT_EQ(r.commands[4].first, "letGo");
  const pageOutcome seen = r.findings.outcome();
  // Three of the five requests were turned away: the script on the other port, the navigation and
  // the outside script. The page's own script and the data: address leave no finding.
  ASSERT_EQ(seen.findings.size(), 3u);
  // The navigation was fed after the blocked script but is told before it, so the order is not
  // simply that of arrival.
  EXPECT_EQ(seen.findings[0].Kind, "navigation");
  EXPECT_EQ(seen.findings[1].Kind, "blocked");
  EXPECT_EQ(seen.findings[1].File.value_or(""), "app.js");  // its request's place
  EXPECT_EQ(seen.findings[1].Line.value_or(0), 5);
  EXPECT_NE(seen.findings[1].Message.find("http://127.0.0.1:4001/x"), std::string::npos);
  // The refused request is not also a failure.
  for (const finding& f : seen.findings) EXPECT_NE(f.Kind, "failed");

  // The same request as i4 above, with offline turned off, is let go.
  replay online(false);
  online.feed("Fetch.requestPaused", paused("i4", "https://cdn.jsdelivr.net/x.js", "Script", "n4"));
  ASSERT_EQ(online.commands.size(), 1u);
  EXPECT_EQ(online.commands[0].first, "letGo");
}

TEST(Findings, keepsTheFirstOfEachKindCountsTheRestAndTurnsTheFloodOff) {
  replay r;
  // The number in the text makes each message different, since equal ones would be merged into one
  // finding.
  for (int i = 0; i < 300; ++i) {
    r.feed(
        "Runtime.consoleAPICalled",
        R"({"type":"error","args":[{"type":"string","value":"error )" + std::to_string(i) +
            R"("}],"stackTrace":{"callFrames":[{"url":"http://127.0.0.1:4000/abc/app.js","lineNumber":0}]}})");
  }
  // The same message again is one finding, not one more.
  r.feed(
      "Runtime.exceptionThrown",
      R"({"exceptionDetails":{"text":"Uncaught","url":"http://127.0.0.1:4000/abc/app.js","lineNumber":2,"exception":{"description":"TypeError: x\n at y"}}})");
  // Equal to the event before it in text and place, which is what makes it the same finding.
  r.feed(
      "Runtime.exceptionThrown",
      R"({"exceptionDetails":{"text":"Uncaught","url":"http://127.0.0.1:4000/abc/app.js","lineNumber":2,"exception":{"description":"TypeError: x\n at y"}}})");
  const pageOutcome seen = r.findings.outcome();
  std::size_t console = 0;
  std::size_t exceptions = 0;
  for (const finding& f : seen.findings) {
    console += f.Kind == "console";
    exceptions += f.Kind == "exception";
  }
  // Of the messages 0 to 299 the first 200 are kept and the other 100 are only counted, so the
  // last one kept is "error 199".
  EXPECT_EQ(console, kMaxFindingsPerKind);
  EXPECT_EQ(exceptions, 1u);
  ASSERT_EQ(seen.omitted.count("console"), 1u);
  EXPECT_EQ(seen.omitted.at("console"), 100);
  EXPECT_EQ(seen.findings.back().Message, "error 199");
  EXPECT_EQ(seen.findings[0].Message, "Uncaught TypeError: x");
  EXPECT_EQ(seen.findings[0].Line.value_or(0), 3);
  // A hundred messages went over the limit, yet the command to stop them is given once.
  EXPECT_EQ(r.sent("stopConsole"), 1u);
}

TEST(Findings, keepsOnlyTheRequestsThatAreFindingsOnceTheyEnd) {
  replay r;
  // Requests with an even number are answered with 200 and those with an odd number with 404, so
  // 500 of them are missing files. 200 are kept and 300 counted as omitted, and 1000 times 10
  // bytes gives the 10000 checked below.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "r" + std::to_string(i);
    const std::string file = i % 2 == 0 ? "ok" : "gone";
    r.feed(
        "Network.requestWillBeSent",
        R"({"requestId":")" + id +
            R"(","type":"Image","timestamp":1,"request":{"url":"http://127.0.0.1:4000/abc/)" +
            file + std::to_string(i) +
            R"(.png"},"initiator":{"type":"parser","url":"http://127.0.0.1:4000/abc/","lineNumber":6}})");
    r.feed("Network.responseReceived", R"({"requestId":")" + id + R"(","response":{"status":)" +
                                           (i % 2 == 0 ? "200" : "404") + "}}");
    r.feed("Network.loadingFinished", R"({"requestId":")" + id + R"(","encodedDataLength":10})");
  }
  const pageOutcome seen = r.findings.outcome();
  EXPECT_EQ(seen.requests, 1000);
  EXPECT_EQ(seen.bytes, 10000);
  ASSERT_EQ(seen.findings.size(), kMaxFindingsPerKind);
  EXPECT_EQ(seen.findings[0].Kind, "missing");
  EXPECT_EQ(seen.findings[0].Message, "not served: gone1.png");
  EXPECT_EQ(seen.findings[0].File.value_or(""), "index.html");
  EXPECT_EQ(seen.findings[0].Line.value_or(0), 7);
  EXPECT_EQ(seen.omitted.at("missing"), 300);
  // With no waiting time asked for, this holds if no request is still counted as open.
  EXPECT_TRUE(r.findings.quiet(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace folivane::ops

namespace folivane::ops {
namespace {

// A stream recorded from a real run (render of tests/e2e/render/NAME under headless Chromium:
// every message of the pipe written out, kept when it is one of Findings::methods(), request
// headers cut to Content-Type), replayed into the findings of the page it shows.
struct recorded {
  // Method and parameters in the order of the file, which is the order in which they are replayed.
  std::vector<std::pair<std::string, json::Value>> events;
  std::string pageURL;
  std::string frameId;
};

recorded load(const std::string& name) {
  recorded r;
  // A file that cannot be opened yields no lines and so no events, which `replayed` reports as a
  // failure with the stream's name.
  std::ifstream in(std::string(FOLIVANE_STREAMS) + "/" + name + ".jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::parse(line);
    // A line that is not valid JSON is skipped, so one cut-off line does not lose the rest of the
    // stream.
    if (!v) continue;
    const std::string& method = text(at(*v, "method"));
    const json::Value& params = at(*v, "params");
    // The first document request gives the page's address and its main frame. Later ones may be
    // navigations or inner frames, so the test for an empty address keeps them from replacing it.
    if (r.pageURL.empty() && method == "Network.requestWillBeSent" &&
        text(at(params, "type")) == "Document") {
      r.pageURL = text(at(at(params, "request"), "url"));
      r.frameId = text(at(params, "frameId"));
    }
    r.events.emplace_back(method, params);
  }
  return r;
}

using place = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;

// Replays a whole stream and reduces each finding to kind, file, line and column, which compare as
// a tuple. The full outcome and the number of refusals are passed out only if the caller gives a
// place for them.
std::vector<place> replayed(const std::string& name, pageOutcome* outcome = nullptr,
                            std::size_t* refusals = nullptr) {
  const recorded r = load(name);
  EXPECT_FALSE(r.events.empty()) << name;
  findingsSetup s;
  s.frameId = r.frameId;
  s.pageURL = r.pageURL;
  s.origin = originOf(r.pageURL).value_or("");
  s.offline = true;
  // Declared before `findings` because the callbacks hold a reference to it. Refusing a request
  // and answering it with no content both count as a refusal.
  std::size_t refused = 0;
  pageRequests page;
  page.refuse = [&refused](const std::string&) { ++refused; };
  page.answerNoContent = [&refused](const std::string&) { ++refused; };
  Findings findings(std::move(s), std::move(page));
  for (const auto& [method, params] : r.events) findings.event(method, params);
  pageOutcome seen = findings.outcome();
  std::vector<place> out;
  for (const finding& f : seen.findings) {
    // A missing file becomes "-" and a missing line or column 0, which no real place has, as those
    // count from 1.
    out.emplace_back(f.Kind, f.File.value_or("-"), f.Line.value_or(0), f.Column.value_or(0));
    EXPECT_FALSE(f.Message.empty());
    EXPECT_EQ(f.Message.find(r.pageURL), std::string::npos) << f.Message;  // no prefix shown
  }
  // Moved out last, because the loop above still reads the findings.
  if (outcome) *outcome = std::move(seen);
  if (refusals) *refusals = refused;
  return out;
}

TEST(FindingsReplay, namesEveryCauseAndPlaceOfARecordedPage) {
  pageOutcome seen;
  // Starts at 1 so that the 0 expected below shows the count was really written.
  std::size_t refused = 1;
  const std::vector<place> expected = {
      {"csp", "app.js", 6, 13},        {"navigation", "app.js", 8, 8},  {"sandbox", "app.js", 2, 1},
      {"sandbox", "app.js", 3, 1},     {"sandbox", "app.js", 4, 1},     {"sandbox", "-", 0, 0},
      {"failed", "index.html", 2, 22}, {"failed", "index.html", 3, 30}, {"failed", "app.js", 1, 1},
      {"exception", "app.js", 7, 16},  {"exception", "min.js", 1, 1664}};
  EXPECT_EQ(replayed("causes", &seen, &refused), expected);
  EXPECT_EQ(refused, 0u);  // every request was the document's own
  // The indexes follow the list above: 0 is the csp finding, and 6 to 8 are the three failed
  // requests, each with a different cause.
  EXPECT_NE(seen.findings[0].Message.find("'wasm-unsafe-eval'"), std::string::npos);
  EXPECT_NE(seen.findings[6].Message.find("opaque-response rule"), std::string::npos);
  EXPECT_NE(seen.findings[7].Message.find("own origin"), std::string::npos);
  EXPECT_NE(seen.findings[8].Message.find("blocked by CORS"), std::string::npos);
  EXPECT_EQ(seen.requests, 6);  // the favicon and the reports are the browser's, not the page's
}

TEST(FindingsReplay, namesFilesFromTheRootAfterThePageMoves) {
  pageOutcome seen;
  // Both the file and the message keep the "sub/" part, although the page has moved into that
  // folder by then. Named from the page's new address, they would lose it.
  EXPECT_EQ(replayed("moves", &seen), (std::vector<place>{{"missing", "sub/page2.html", 2, 21}}));
  EXPECT_EQ(seen.findings[0].Message, "not served: sub/gone.png");
}

TEST(FindingsReplay, putsABrokenPagesFindingsInTheirOrder) {
  const std::vector<place> got = replayed("broken");
  std::vector<std::string> kinds;
  // Only the kinds are compared here, as this test is about the order and not the places.
  for (const place& p : got) kinds.push_back(std::get<0>(p));
  // Violations, then the requests as they were made, then what the scripts said.
  EXPECT_EQ(kinds, (std::vector<std::string>{"csp", "csp", "missing", "missing", "missing",
                                             "exception", "console"}));
}

TEST(Findings, followsARedirectAndCountsOneFindingOnce) {
  replay r;
  r.feed("Network.requestWillBeSent",
         R"({"requestId":"a","type":"Image","request":{"url":"http://127.0.0.1:4000/abc/old.png"},
             "initiator":{"type":"parser","url":"http://127.0.0.1:4000/abc/","lineNumber":1,"columnNumber":4}})");
  r.feed("Network.requestWillBeSent",
         R"({"requestId":"a","type":"Image","request":{"url":"http://127.0.0.1:4000/abc/new.png"},
             "redirectResponse":{"status":302}})");
  r.feed("Network.responseReceived", R"({"requestId":"a","response":{"status":404}})");
  r.feed("Network.loadingFinished", R"({"requestId":"a","encodedDataLength":5})");
  r.feed(
      "Network.requestWillBeSent",
      R"({"requestId":"f","type":"Other","request":{"url":"http://127.0.0.1:4000/favicon.ico"}})");
  // The favicon is answered with 404 but no event ends it. It must give no finding, leave the
  // count of requests at 1 and not keep the page from being quiet.
  r.feed("Network.responseReceived", R"({"requestId":"f","response":{"status":404}})");
  for (int i = 0; i < 2; ++i) {
    // There is no stack trace, so the two messages match by their text and neither has a place.
    r.feed("Runtime.consoleAPICalled",
           R"({"type":"error","args":[{"type":"string","value":"same"}]})");
  }
  const pageOutcome seen = r.findings.outcome();
  ASSERT_EQ(seen.findings.size(), 2u);
  EXPECT_EQ(seen.findings[0].Message, "not served: new.png");
  EXPECT_EQ(seen.findings[0].Line.value_or(0), 2);
  EXPECT_EQ(seen.findings[0].Column.value_or(0), 5);
  EXPECT_EQ(seen.findings[1].Message, "same");
  EXPECT_EQ(seen.requests, 1);
  EXPECT_TRUE(r.findings.quiet(std::chrono::milliseconds(0)));  // the favicon holds nothing
}

}  // namespace
}  // namespace folivane::ops

namespace folivane::ops {
namespace {

TEST(Findings, tellsADownloadAtThePlaceOfTheNavigationThatStartedIt) {
  replay r;
  // The download begins as a navigation of the main frame, and this event is the one that holds
  // the place in the page.
  r.feed(
      "Network.requestWillBeSent",
      R"({"requestId":"d","type":"Document","frameId":"F","request":{"url":"http://127.0.0.1:4000/abc/data.csv"},
             "initiator":{"type":"script","stack":{"callFrames":[{"url":"http://127.0.0.1:4000/abc/","lineNumber":1,"columnNumber":8}]}}})");
  // The cancelled navigation must not become a finding of its own: the two findings expected below
  // are both downloads.
  r.feed("Network.loadingFailed",
         R"({"requestId":"d","type":"Document","errorText":"net::ERR_ABORTED","canceled":true})");
  // The log entry gives the page's address and not the file's, so the name data.csv and the place
  // have to come from the request seen before.
  r.feed("Log.entryAdded",
         R"({"entry":{"source":"other","level":"warning","url":"http://127.0.0.1:4000/abc/",
             "text":"Download is disallowed. The frame initiating or instantiating the download is sandboxed, but the flag 'allow-downloads' is not set."}})");
  // No request for other.zip was seen, so this finding has the name from the event but no file.
  r.feed(
      "Browser.downloadWillBegin",
      R"({"frameId":"F","guid":"g","url":"http://127.0.0.1:4000/abc/other.zip","suggestedFilename":"other.zip"})");
  const pageOutcome seen = r.findings.outcome();
  ASSERT_EQ(seen.findings.size(), 2u);
  EXPECT_EQ(seen.findings[0].Kind, "download");
  EXPECT_EQ(seen.findings[0].Message,
            "the page started a download of data.csv: the sandbox refuses downloads (no "
            "allow-downloads)");
  EXPECT_EQ(seen.findings[0].File.value_or(""), "index.html");
  EXPECT_EQ(seen.findings[0].Line.value_or(0), 2);
  EXPECT_EQ(seen.findings[0].Column.value_or(0), 9);
  EXPECT_EQ(seen.findings[1].Message,
            "the page started a download of other.zip: downloads are refused");
  EXPECT_FALSE(seen.findings[1].File);
}

}  // namespace
}  // namespace folivane::ops

namespace folivane::ops {
namespace {

TEST(Findings, namesTheCauseOfEveryFailedRequest) {
  struct row {
    const char* failed;  // the loadingFailed event's members besides the id
    const char* said;    // what the finding says after "x.png: "
  };
  // A more precise reason goes before the general error: net::ERR_FAILED alone gives no reason,
  // but with a CORS status the message tells that instead. Hyphens in the blocked reason become
  // spaces, and an error without wording of its own is shown by its name.
  const row rows[] = {
      {R"("errorText":"net::ERR_CONNECTION_REFUSED")",
       "the connection was refused (net::ERR_CONNECTION_REFUSED)"},
      {R"("errorText":"")", "the request failed and the browser gave no reason"},
      {R"("errorText":"net::ERR_FAILED")",
       "the browser refused it without giving a reason (net::ERR_FAILED)"},
      {R"("errorText":"net::ERR_FAILED","corsErrorStatus":{"corsError":"AllowOriginMismatch","failedParameter":"https://a.example"})",
       "blocked by CORS: the answer's Access-Control-Allow-Origin does not name the page's "
       "(https://a.example)"},
      {R"("errorText":"net::ERR_BLOCKED_BY_RESPONSE","blockedReason":"corp-not-same-origin")",
       "blocked by the browser (corp not same origin)"},
      {R"("errorText":"net::ERR_SOMETHING_NEW")", "network error net::ERR_SOMETHING_NEW"},
  };
  for (const row& r : rows) {
    // A new replay for each row, so that exactly one finding is expected each time.
    replay page;
    page.feed(
        "Network.requestWillBeSent",
        R"({"requestId":"x","type":"Image","request":{"url":"http://127.0.0.1:4000/abc/x.png"}})");
    // The row's members are placed after the id inside the same object, so a row must hold at
    // least one member and no braces around them.
    page.feed("Network.loadingFailed", std::string(R"({"requestId":"x",)") + r.failed + "}");
    const pageOutcome seen = page.findings.outcome();
    ASSERT_EQ(seen.findings.size(), 1u) << r.failed;
    EXPECT_EQ(seen.findings[0].Kind, "failed");
    // The message is cut to the length of the expected text before comparing, so a message may go
    // on after the cause without failing the row.
    EXPECT_EQ(seen.findings[0].Message.substr(
                  0, std::string("x.png: ").size() + std::string(r.said).size()),
              std::string("x.png: ") + r.said);
  }
}

}  // namespace
}  // namespace folivane::ops
