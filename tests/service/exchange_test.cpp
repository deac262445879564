// The time limits of an exchange and what a failure says, against a peer on 127.0.0.1 that plays
// a script: it reads the request at a chosen pace, waits, then answers piece by piece. The limit
// is shortened to one second here; the program uses 120.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "service/client.hpp"
#include "service/download.hpp"
#include "tests/service/peer.hpp"

namespace folivane::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kLimit = 1000ms;

std::string head(std::string_view contentType, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// `total` bytes of "x", produced while they are sent.
class Generated final : public BodySource {
 public:
  explicit Generated(std::size_t total) : left_(total) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t take = std::min(n, left_);
    std::memset(buf, 'x', take);
    left_ -= take;
    return take;
  }

 private:
  std::size_t left_;
};

client limited(const ScriptedPeer& peer) {
  auto c = newClient(peer.url(), "k");
  EXPECT_TRUE(c.has_value());
  c->limit = kLimit;
  return *c;
}

// Pieces of `bytes` in all, `size` bytes each with `pause` after each.
std::vector<piece> trickle(std::size_t bytes, std::size_t size, milliseconds pause) {
  std::vector<piece> out;
  for (std::size_t sent = 0; sent < bytes; sent += size) {
    out.push_back({std::string(std::min(size, bytes - sent), 'a'), pause});
  }
  return out;
}

TEST(timeLimit, aStreamedUploadMayTakeLongerWhileItsBytesMove) {
  // Seconds of body read a piece every 50 ms: several times the limit, never idle for long.
  const std::string ok = R"({"ok":true})";
  ScriptedPeer peer({.readChunk = 64 << 10,
                     .readPause = 50ms,
                     .answer = {{head("application/json", ok.size()) + ok}}});
  const client c = limited(peer);
  Generated body(2 << 20);
  auto answer = c.send("POST", "/v1/documents", {}, &body, "application/octet-stream");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_TRUE(peer.requestComplete());
}

TEST(timeLimit, theWaitAfterTheUploadKeepsItsLimitAndSaysTheChangeMayHaveBeenMade) {
  ScriptedPeer peer({.beforeAnswer = 2500ms, .answer = {}});
  const client c = limited(peer);
  Generated body(1 << 10);
  auto answer = c.send("POST", "/v1/documents", {}, &body, "application/octet-stream");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(peer.requestComplete());
  EXPECT_EQ(answer.error().code(), "network");
  EXPECT_EQ(answer.error().exit(), 1);
  EXPECT_EQ(answer.error().text(),
            "The request was sent but no answer came from Folivane; the change may have been made, "
            "so check before trying again");
}

TEST(timeLimit, aStreamedDownloadMayTakeLongerWhileItsBytesMove) {
  const std::size_t size = 300 << 10;  // 16 KiB every 150 ms: about 2.8 seconds
  std::vector<piece> answer{{head("application/x-tar", size)}};
  for (auto& p : trickle(size, 16 << 10, 150ms)) answer.push_back(std::move(p));
  ScriptedPeer peer({.answer = answer});
  const client c = limited(peer);
  const TempDir dir;
  auto saved = saveBundle(c, "d", "", (dir.path() / "slow.tar").string());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, static_cast<std::int64_t>(size));
}

TEST(timeLimit, aStreamedBodyThatStopsMovingEndsTheExchange) {
  {
    ScriptedPeer peer(
        {.answer = {{head("application/x-tar", 100000) + std::string(1000, 'a'), 2500ms}}});
    const client c = limited(peer);
    const TempDir dir;
    auto saved = saveBundle(c, "d", "", (dir.path() / "stalled.tar").string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Bundle transfer failed or exceeded the download limit");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  {
    // The peer stops reading the body: nothing moves, the upload ends.
    ScriptedPeer peer({.stopReadingAfter = 100 << 10, .beforeAnswer = 2500ms, .answer = {}});
    const client c = limited(peer);
    Generated body(8 << 20);
    auto answer = c.send("POST", "/v1/documents", {}, &body, "application/octet-stream");
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(peer.requestComplete());
    EXPECT_EQ(
        answer.error().text(),
        "Could not reach Folivane; check the URL and connection. Writes are not automatically "
        "retried");
  }
}

TEST(timeLimit, aTrickleHasACeilingToo) {
  {
    // The answer to an upload dribbles in a byte at a time once the body went out: it has the
    // limit in all, however often a byte comes.
    const std::string ok = R"({"ok":true})";
    std::vector<piece> answer;
    for (const char ch : head("application/json", ok.size()) + ok) answer.push_back({{ch}, 150ms});
    ScriptedPeer peer({.answer = answer});
    const client c = limited(peer);
    Generated body(1 << 10);
    auto got = c.send("POST", "/v1/documents", {}, &body, "application/octet-stream");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(peer.requestComplete());
    EXPECT_TRUE(peer.answerCutShort());
    EXPECT_EQ(got.error().text(),
              "The request was sent but no answer came from Folivane; the change may have been "
              "made, so check before trying again");
  }
  {
    // A download that moves fewer bytes than the pace asks for in a whole stretch ends.
    std::vector<piece> answer{{head("application/x-tar", 10000), 0ms}};
    for (int i = 0; i < 100; ++i) answer.push_back({"a", 300ms});
    ScriptedPeer peer({.answer = answer});
    const client c = limited(peer);
    const TempDir dir;
    auto saved = saveBundle(c, "d", "", (dir.path() / "trickled.tar").string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Bundle transfer failed or exceeded the download limit");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(peer.answerCutShort());
  }
}

TEST(timeLimit, theSlowPaceIsInProportionToTheLimit) {
  EXPECT_EQ(http::slowBytes(http::kTimeoutMs), 1024u);
  EXPECT_EQ(http::slowBytes(60000), 512u);
  EXPECT_EQ(http::slowBytes(1000), 9u);
  EXPECT_EQ(http::slowBytes(1), 1u);
  EXPECT_EQ(http::slowBytes(10 * http::kTimeoutMs), 1024u);
}

TEST(timeLimit, theTestSettingOnlyShortensTheLimit) {
  const std::pair<const char*, long> cases[] = {
      {"2500", 2500}, {"1", 1},       {"120000", 120000}, {"120001", 120000}, {"99999999", 120000},
      {"0", 120000},  {"-5", 120000}, {"2s", 120000},     {"", 120000},       {" 100", 120000},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    ::setenv(kTestTimeLimitVariable, value, 1);
    auto c = newClient("http://127.0.0.1:1", "");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->limit.count(), expected);
  }
  ::unsetenv(kTestTimeLimitVariable);
  auto c = newClient("http://127.0.0.1:1", "");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->limit.count(), http::kTimeoutMs);
}

TEST(timeLimit, everyOtherExchangeKeepsOneLimitForTheWhole) {
  // A JSON answer that keeps moving but takes longer than the limit.
  const std::string body = R"({"items":[)" + std::string(3000, ' ') + "]}";
  std::vector<piece> answer{{head("application/json", body.size())}};
  for (std::size_t at = 0; at < body.size(); at += 100)
    answer.push_back({body.substr(at, 100), 80ms});
  ScriptedPeer peer({.answer = answer});
  const client c = limited(peer);
  auto got = c.request("GET", "/v1/documents");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "response");
}

}  // namespace
}  // namespace folivane::service
