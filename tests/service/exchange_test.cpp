// The time limits of an exchange and what a failure says, against a peer on 127.0.0.1 that plays
// a script: it reads the request at a chosen pace, waits, then answers piece by piece. The limit
// is shortened to one second here; the program uses 120.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/client.hpp"
#include "service/download.hpp"

namespace folivane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kLimit = 1000ms;

// One answer piece: bytes to send, then a pause.
struct piece {
  std::string bytes;
  milliseconds pause{0};
};

struct script {
  std::size_t readChunk = 1 << 20;          // bytes taken from the socket at a time
  milliseconds readPause{0};                // pause after each of them
  std::size_t stopReadingAfter = SIZE_MAX;  // bytes read before the peer stops reading
  milliseconds beforeAnswer{0};             // pause once the request is in (or reading stopped)
  std::vector<piece> answer;
};

// Serves one connection on 127.0.0.1 by a script, then closes it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(script s) : script_(std::move(s)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receiving buffer, so that a slow reader is felt by the sender at once.
    const int small = 64 << 10;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether the whole request (its head and its body) arrived; valid once the client returned.
  bool requestComplete() const { return complete_; }

 private:
  void serve() {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    std::string got;
    std::vector<char> buf(script_.readChunk);
    while (!(complete_ = whole(got)) && got.size() < script_.stopReadingAfter) {
      const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(script_.readPause);
    }
    std::this_thread::sleep_for(script_.beforeAnswer);
    for (const piece& p : script_.answer) {
      if (::send(conn, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(p.pause);
    }
    ::close(conn);
  }

  // A head, then a body framed by Content-Length or chunked.
  static bool whole(const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = got.substr(0, end);
    const std::string body = got.substr(end + 4);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      return body.size() >= 5 && body.compare(body.size() - 5, 5, "0\r\n\r\n") == 0;
    }
    const auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return true;
    return body.size() >= std::stoul(head.substr(cl + 16));
  }

  script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  bool complete_ = false;
};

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

// A fresh folder of the test's own, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "folivane-exchange-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
  ScriptedPeer peer({.readChunk = 64 << 10, .readPause = 50ms, .answer = {{head("application/json", ok.size()) + ok}}});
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
  const Scratch dir;
  auto saved = saveBundle(c, "d", "", (dir.path() / "slow.tar").string());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, static_cast<std::int64_t>(size));
}

TEST(timeLimit, aStreamedBodyThatStopsMovingEndsTheExchange) {
  {
    ScriptedPeer peer({.answer = {{head("application/x-tar", 100000) + std::string(1000, 'a'), 2500ms}}});
    const client c = limited(peer);
    const Scratch dir;
    auto saved = saveBundle(c, "d", "", (dir.path() / "stalled.tar").string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Bundle transfer failed or exceeded the download limit");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  {
    // The peer stops reading the body: nothing moves, the upload ends.
    ScriptedPeer peer({.stopReadingAfter = 100 << 10, .beforeAnswer = 2500ms, .answer = {}});
    const client c = limited(peer);
    Generated body(8 << 20);
    auto answer = c.send("POST", "/v1/documents", {}, &body, "application/octet-stream");
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(peer.requestComplete());
    EXPECT_EQ(answer.error().text(),
              "Could not reach Folivane; check the URL and connection. Writes are not automatically "
              "retried");
  }
}

TEST(timeLimit, everyOtherExchangeKeepsOneLimitForTheWhole) {
  // A JSON answer that keeps moving but takes longer than the limit.
  const std::string body = R"({"items":[)" + std::string(3000, ' ') + "]}";
  std::vector<piece> answer{{head("application/json", body.size())}};
  for (std::size_t at = 0; at < body.size(); at += 100) answer.push_back({body.substr(at, 100), 80ms});
  ScriptedPeer peer({.answer = answer});
  const client c = limited(peer);
  auto got = c.request("GET", "/v1/documents");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "response");
}

}  // namespace
}  // namespace folivane::service
