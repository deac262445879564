#include "service/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/service/peer.hpp"

namespace folivane::service {
namespace {

namespace fs = std::filesystem;

// The length is taken from the body, so the transfer is complete exactly when the body ends. The
// peer closes after one answer, which the Connection header announces.
std::string tarAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class saveBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "folivane-download-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Counts direct children only; a dangling link counts as one.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(saveBundleTest, sendsTheBearerHeaderEvenWithoutAKeyAndNoUserAgent) {
  ScriptedPeer server({.answer = {{tarAnswer("archive bytes")}}});
  auto c = newClient(server.url(), "");
  ASSERT_TRUE(c.has_value());
  const std::string out = (dir_ / "doc.tar").string();
  auto saved = saveBundle(*c, "a/b c", "02", out);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, 13);

  const std::string& head = server.request();
  // The id is escaped as one path segment, so its slash becomes %2F and its space %20, not the "+"
  // used in queries. The version keeps its leading zero.
  EXPECT_EQ(head.substr(0, head.find("\r\n")),
            "GET /v1/documents/a%2Fb%20c/bundle?download=1&version=02 HTTP/1.1");
  EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  // libcurl adds an Accept header by itself unless told not to.
  EXPECT_EQ(head.find("Accept"), std::string::npos) << head;

  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive bytes");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  EXPECT_EQ(entries(), 1u);
}

TEST_F(saveBundleTest, refusesAnExistingOutputBeforeAnyRequest) {
  // Nothing listens on this client's port: a request would fail with "download".
  auto c = newClient("http://127.0.0.1:9", "k");
  ASSERT_TRUE(c.has_value());
  std::ofstream(dir_ / "there.tar") << "keep";
  fs::create_directory(dir_ / "folder");
  // The target does not exist, so a check that follows links would take this name for free.
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  // In the last name a regular file stands where a folder is needed, and that is refused in the
  // same way.
  for (const char* name : {"there.tar", "folder", "dangling", "there.tar/below"}) {
    SCOPED_TRACE(name);
    auto saved = saveBundle(*c, "d", "", (dir_ / name).string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code(), "output_exists");
    EXPECT_EQ(saved.error().text(), "Choose a new output file");
    EXPECT_EQ(saved.error().exit(), 2);
  }
  auto saved = saveBundle(*c, "d", "", "");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "download requires --out PATH.tar");
  // Just the three entries made above: no refusal left a temporary behind.
  EXPECT_EQ(entries(), 3u);
}

TEST_F(saveBundleTest, failsPlainlyWhenTheTemporaryFileCannotBeMade) {
  // The peer's destructor shuts the listener down and joins its thread, so the test ends even if
  // no request arrives.
  ScriptedPeer server({.answer = {{tarAnswer("x")}}});
  auto c = newClient(server.url(), "k");
  ASSERT_TRUE(c.has_value());
  auto saved = saveBundle(*c, "d", "", (dir_ / "no-such-folder" / "x.tar").string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().isCli());
  // The temporary belongs in the folder of the output, which is missing here and must not be
  // created.
  EXPECT_NE(saved.error().text().find(".folivane-download-"), std::string::npos);
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace folivane::service
