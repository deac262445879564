/*
 * Runs an MCP session over a pair of file descriptors. runMCP creates the client, newMCPServer
 * binds the tools to it, and serve starts the server, feeds it the lines that LineReader cuts from
 * the input and emits the answers handleLine returns. Once started, the server is ended on every
 * path out of serve, by finish when accepted calls should still be answered and by abandon when
 * they should not.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "mcp/catalog.hpp"
#include "mcp/tools.hpp"

namespace folivane::mcp {

namespace {

// serve compares this code to choose finish over abandon, so the two must stay the same. The size
// in the message is written out and has to follow kMaxMessageBytes.
Error tooLarge() {
  return problem("message_too_large",
                 "An incoming MCP message exceeded 16384 bytes; the connection was closed", 1);
}

}  // namespace

// Hands out lines already buffered before reading again. With "a\nb\nc" in the buffer it returns
// "a", then "b", then moves "c" to the front and reads more.
Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    const std::size_t newline = buf_.find('\n', pos_);
    const bool complete = newline != std::string::npos;
    if (complete || eof_) {
      const std::size_t end = complete ? newline : buf_.size();
      // Only an exhausted input gives nothing; a blank line comes back as an empty string, so it
      // does not end the session.
      if (!complete && pos_ == end) return std::optional<std::string>();
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = complete ? newline + 1 : end;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Measured after the "\r" is dropped, so a line of exactly max_ bytes passes with either
      // line ending.
      if (line.size() > max_) return tooLarge();
      return std::optional<std::string>(std::move(line));
    }
    // No newline yet: a part longer than a line may be (with its "\r") ends the connection now.
    if (buf_.size() - pos_ > max_ + 1) return tooLarge();
    // Dropping the consumed part before each read keeps the buffer from growing with the length of
    // the session.
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::plain(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (n == 0) {
      // Goes round once more instead of returning, so that a last line without a newline is still
      // delivered.
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

// All or nothing: one definition that fails to register fails the whole server.
Result<std::unique_ptr<Server>> newMCPServer(const service::client& c, Dispatch dispatch,
                                             toolChoice choice) {
  auto definitions = localMCPTools();
  if (!definitions) return definitions.error();
  if (choice.render) {
    auto extra = optInMCPTools();
    if (!extra) return extra.error();
    for (auto& definition : *extra) definitions->push_back(std::move(definition));
  }
  std::vector<servedTool> served;
  for (auto& definition : *definitions) {
    auto tool = RegisteredTool::make(std::move(definition), c, dispatch);
    if (!tool) return tool.error();
    auto shared = std::make_shared<const RegisteredTool>(std::move(*tool));
    // The name is read through shared because definition has been moved from. The handler captures
    // the same pointer, which keeps the tool alive as long as the handler exists.
    served.push_back(servedTool{shared->definition().name, shared->definition().listing(),
                                [shared](const callContext& context, std::string_view raw) {
                                  return shared->call(context, raw);
                                },
                                shared->definition().listing(true)});
  }
  return std::make_unique<Server>(
      identity{std::string(kServerName), std::string(kServerVersion), std::string(kInstructions)},
      std::move(served));
}

Status serve(Server& server, int in, int out, std::size_t workers) {
  server.start(
      [out](std::string_view message) {
        return bool(writeAll(out, message, "write standard output"));
      },
      workers);
  LineReader reader(in, kMaxMessageBytes);
  for (;;) {
    auto line = reader.next();
    if (!line) {
      // An over-long message ends the connection, but the calls already accepted are still
      // answered; nothing more is read. A failing input ends them at once.
      if (line.error().code() == "message_too_large") {
        server.finish();
      } else {
        server.abandon();
      }
      return line.error();
    }
    if (!*line) break;
    // Tested before handling the line, so no new call starts once answers can no longer be
    // delivered.
    if (server.outputFailed()) break;
    if (auto answer = server.handleLine(**line)) server.emit(*answer);
  }
  if (server.outputFailed()) {
    server.abandon();
    return Error::plain("cannot write to standard output");
  }
  server.finish();
  // Tested again because finish lets the remaining calls write their answers, and one of those
  // writes may fail.
  if (server.outputFailed()) return Error::plain("cannot write to standard output");
  return {};
}

Status runMCP(std::string_view url, std::string_view key, toolChoice choice) {
  auto c = service::newClient(url, key);
  if (!c) return c.error();
  auto server = newMCPServer(*c, callMCPTool, choice);
  if (!server) return server.error();
  // The status is held rather than returned at once, so the browsers are ended after a failed
  // session too.
  Status served = serve(**server, STDIN_FILENO, STDOUT_FILENO, kWorkers);
  // The browsers that renders kept warm end with the session.
  endRenderBrowsers();
  return served;
}

}  // namespace folivane::mcp
