/*
 * Covers the upload path from collected files to the multipart body and the request that carries
 * it. Collecting records what each file looked like; MultipartBody then opens the files one after
 * another as it is read, and fails if one no longer matches. The tests for changed files therefore
 * collect first, alter a file at a chosen moment and go on reading. The last test calls upload
 * itself against a port where nothing listens, to tell a refusal before sending from a failed
 * connection.
 */
#include "service/upload.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bundle/files.hpp"
#include "tests/service/peer.hpp"

namespace folivane::service {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
// failure the list is empty.
std::vector<bundle::localFile> collect(const TempDir& dir) {
  auto files = bundle::collectFiles(dir.path().string());
  EXPECT_TRUE(files.has_value());
  return files ? *files : std::vector<bundle::localFile>{};
}

// Pulls the whole body in pieces of `piece` bytes, as libcurl would with a small buffer.
Result<std::string> drain(MultipartBody& body, std::size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto got = body.read(buf.data(), buf.size());
    if (!got) return got.error();
    // Zero bytes marks the end of the body, so the piece size must be at least 1 or the result is
    // always empty. An error discards the text gathered so far.
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

// Each quote or backslash gets one backslash in front, so the two characters \" become the four
// \\\". Semicolons, ampersands and UTF-8 bytes pass unchanged.
TEST(quoteFormName, escapesQuoteAndBackslashOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"file:index.html", "file:index.html"},
      {"a\"b.css", "a\\\"b.css"},
      {"dir\\x.png", "dir\\\\x.png"},
      {"\\\"", "\\\\\\\""},
      {"caf\xc3\xa9 & <x>;.html", "caf\xc3\xa9 & <x>;.html"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteFormName(c.in), c.out);
  }
}

// A name goes into a part's header line, where a line break would end that line and turn the rest
// into a header of its own. A single CR or LF is enough to refuse it; tabs and quotes are fine.
TEST(formNameAllowed, refusesLineBreaks) {
  EXPECT_TRUE(formNameAllowed("a b\t\"c\".html"));
  EXPECT_FALSE(formNameAllowed("a\r\nX-Injected: 1.html"));
  EXPECT_FALSE(formNameAllowed("a\n.html"));
  EXPECT_FALSE(formNameAllowed("a\r.html"));
}

TEST(newBoundary, isFreshHexEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto b = newBoundary();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 48u);
    EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*b);
  }
  // The set merges repeats, so 64 entries mean that no two boundaries were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(MultipartBody, writesMetaThenFilesInOrderThenClosing) {
  TempDir dir;
  dir.write("index.html", "<title>T</title>");
  dir.write("assets/a\"b.css", "body{}");
  dir.write("empty.js", "");
  const auto files = collect(dir);
  // The files come back sorted by path, not in the order written, and the expected text relies on
  // it.
  ASSERT_EQ(files.size(), 3u);
  // The line break before each later boundary belongs to the boundary, not to the content, so the
  // empty file has its blank line followed directly by the next delimiter. The field name holds
  // the whole relative path, the filename only its last component. The meta part has no
  // Content-Type.
  const std::string expected =
      "--BOUND\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{\"title\":\"x\"}"
      "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"file:assets/a\\\"b.css\"; "
      "filename=\"a\\\"b.css\"\r\nContent-Type: application/octet-stream\r\n\r\nbody{}"
      "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"file:empty.js\"; "
      "filename=\"empty.js\"\r\nContent-Type: application/octet-stream\r\n\r\n"
      "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"file:index.html\"; "
      "filename=\"index.html\"\r\nContent-Type: application/octet-stream\r\n\r\n<title>T</title>"
      "\r\n--BOUND--\r\n";
  // The output must not depend on the reader's buffer. Size 1 stops at every seam between headers,
  // content and boundaries, while 65536 takes more than the whole body.
  for (const std::size_t piece : {1u, 7u, 64u, 65536u}) {
    SCOPED_TRACE(piece);
    // Reading uses a body up, so each size gets a new one.
    MultipartBody body("BOUND", "{\"title\":\"x\"}", files);
    EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=BOUND");
    auto text = drain(body, piece);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, expected);
    EXPECT_FALSE(body.failure().has_value());
  }
}

TEST(MultipartBody, refusesAFileThatGrowsWhileCopiedAtSizePlusOne) {
  TempDir dir;
  dir.write("index.html", std::string(100, 'a'));
  const auto files = collect(dir);
  MultipartBody body("B", "{}", files);
  std::string sent;
  // Much smaller than the 100-byte file, so most of the content is still unsent when the file is
  // altered.
  char buf[16];
  // Pull until the first bytes of the file went out: the file is open now.
  while (sent.find("aaaa") == std::string::npos) {
    auto got = body.read(buf, sizeof buf);
    ASSERT_TRUE(got.has_value());
    // Zero would mean the body ended without the file's content, and the loop would never finish.
    ASSERT_GT(*got, 0u);
    sent.append(buf, *got);
  }
  dir.append("index.html", std::string(1 << 20, 'b'));
  // Starts as a success only to have a value; the loop ends on an error or at the end of the body.
  Result<std::size_t> got = std::size_t{0};
  while ((got = body.read(buf, sizeof buf)) && *got > 0) sent.append(buf, *got);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "file_changed");
  EXPECT_EQ(got.error().text(), "A bundle file changed while uploading; check before trying again");
  EXPECT_EQ(got.error().exit(), 2);
  // Only collected bytes went out, none of the growth.
  EXPECT_EQ(sent.find('b'), std::string::npos);
  // The search finds the blank line that ends the file's headers, and adding 4 skips its two line
  // breaks to reach the content.
  const std::string content = sent.substr(sent.find("\r\n\r\naaaa") + 4);
  // An upper bound only: the last collected bytes may be held back once the growth is noticed.
  EXPECT_LE(content.size(), 100u);
  // A closing boundary after the content would fail here, so the broken body is never finished as
  // if it were whole.
  EXPECT_EQ(content.find_first_not_of('a'), std::string::npos);
  ASSERT_TRUE(body.failure().has_value());
  // Once failed, the body stays failed.
  EXPECT_FALSE(body.read(buf, sizeof buf).has_value());
}

TEST(MultipartBody, refusesAFileThatShrinksWhileCopied) {
  TempDir dir;
  dir.write("index.html", std::string(100, 'a'));
  const auto files = collect(dir);
  MultipartBody body("B", "{}", files);
  std::string sent;
  char buf[16];
  while (sent.find("aaaa") == std::string::npos) {
    auto got = body.read(buf, sizeof buf);
    ASSERT_TRUE(got.has_value());
    sent.append(buf, *got);
  }
  // The file now ends after 20 of its 100 collected bytes, so the copy runs out early. Ending the
  // part there would send a shortened file as if it were complete.
  fs::resize_file(dir.path() / "index.html", 20);
  Result<std::size_t> got = std::size_t{0};
  while ((got = body.read(buf, sizeof buf)) && *got > 0) sent.append(buf, *got);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "A bundle file changed while uploading; check before trying again");
}

// Here the change is found when index.html is opened, after a.css has gone through. The code is
// the same as for a change during the copy, but the text differs, which tells the two checks
// apart.
TEST(MultipartBody, reopensEachFileBeforeItsPart) {
  TempDir dir;
  dir.write("a.css", "x");
  dir.write("index.html", "<p>");
  const auto files = collect(dir);
  dir.append("index.html", "more");  // changed after collection, before its part
  MultipartBody body("B", "{}", files);
  auto text = drain(body, 4096);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code(), "file_changed");
  EXPECT_EQ(text.error().text(), "A bundle file changed during validation");
}

TEST(upload, refusesALineBreakInANameBeforeSending) {
  // A port with nothing listening: any request would fail with "network".
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one and getsockname reads it back. The
  // socket never listens, and closing it leaves a port that refuses connections.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(sock);
  auto c = newClient("http://127.0.0.1:" + std::to_string(port), "k");
  ASSERT_TRUE(c.has_value());

  // Only the name is filled in and no such file exists, so the refusal has to come from the name
  // alone.
  std::vector<bundle::localFile> files(1);
  files[0].Rel = "x\r\nX-Injected: 1.html";
  auto answer = upload(*c, "/v1/documents", files, json::Value(json::Object{}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "invalid_path");
  EXPECT_EQ(answer.error().exit(), 2);

  files[0].Rel = "index.html";  // a normal name does reach the (closed) port
  // The connection fails before any of the body is needed, so the file missing on disk does not
  // matter.
  answer = upload(*c, "/v1/documents", files, json::Value(json::Object{}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "network");
}

}  // namespace
}  // namespace folivane::service
