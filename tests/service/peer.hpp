#pragma once
// Helpers of the service tests: a peer on 127.0.0.1 that plays a script, and a temporary folder.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace folivane::service {

// One answer piece: bytes to send, then a pause.
struct piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

// How the peer treats its one connection.
struct script {
  std::size_t readChunk = 1 << 20;            // bytes taken from the socket at a time
  std::chrono::milliseconds readPause{0};     // pause after each of them
  std::size_t stopReadingAfter = SIZE_MAX;    // bytes read before the peer stops reading
  std::chrono::milliseconds beforeAnswer{0};  // pause once the request is in (or reading stopped)
  std::vector<piece> answer;
};

// Serves one connection on 127.0.0.1 by a script: reads the request (its head, then a body
// framed by Content-Length or chunked), pauses, sends the answer pieces and closes.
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
  ~ScriptedPeer() { finish(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the peer read of the request, and whether that was all of it. Both wait until the
  // peer has closed the connection.
  const std::string& request() {
    finish();
    return got_;
  }
  bool requestComplete() {
    finish();
    return complete_;
  }
  // Whether the client went away before the whole answer was sent.
  bool answerCutShort() {
    finish();
    return cutShort_;
  }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  void serve() {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    std::vector<char> buf(script_.readChunk);
    while (!(complete_ = whole(got_)) && got_.size() < script_.stopReadingAfter) {
      const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got_.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(script_.readPause);
    }
    std::this_thread::sleep_for(script_.beforeAnswer);
    for (const piece& p : script_.answer) {
      if (::send(conn, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) {
        cutShort_ = true;
        break;
      }
      std::this_thread::sleep_for(p.pause);
    }
    ::close(conn);
  }

  static bool whole(const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string_view head(got.data(), end);
    const std::string_view body = std::string_view(got).substr(end + 4);
    if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) {
      return body.ends_with("0\r\n\r\n");
    }
    const auto cl = head.find("Content-Length: ");
    if (cl == std::string_view::npos) return true;
    return body.size() >= std::stoul(std::string(head.substr(cl + 16)));
  }

  script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string got_;
  bool complete_ = false;
  bool cutShort_ = false;
};

// A fresh folder of the test's own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "folivane-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << data;
  }
  void append(const std::string& rel, const std::string& data) const {
    std::ofstream(path_ / rel, std::ios::binary | std::ios::app) << data;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace folivane::service
