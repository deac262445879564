// The server with its worker threads, driven through pipes as a host drives it. These tests also
// run under ThreadSanitizer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace folivane::mcp {
namespace {

using namespace std::chrono_literals;

// A gate the slow tool waits at until the test opens it or the call is cancelled.
struct Gate {
  // Guards open. The two counters are atomic instead, so a test can poll them without taking the
  // lock.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};

  toolResult pass(const callContext& context) {
    // Counted on entry, before the lock, so a test that sees the count knows the call has reached
    // a worker.
    ++waiting;
    // A cancel does not notify the condition variable, so the loop wakes at least every 5 ms to
    // look at the cancel flag. Waiting gives up the mutex, which lets several calls stand at the
    // gate together.
    std::unique_lock lock(mutex);
    while (!open && !context.cancel->cancelled()) changed.wait_for(lock, 5ms);
    if (context.cancel->cancelled()) ++cancelled;
    return toolResult{open ? R"({"passed":true})" : R"({"passed":false})", false, {}};
  }
  void release() {
    {
      // Changed under the mutex, so that a waiter cannot miss it between its check of open and its
      // wait.
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// The server on two pipes, served on its own thread.
class Connection {
 public:
  explicit Connection(std::vector<servedTool> tools)
      : server_(identity{"t", "1", "i"}, std::move(tools)) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    toServer_ = in[1];
    fromServer_ = out[0];
    serverIn_ = in[0];
    serverOut_ = out[1];
    // Started last, because the thread uses the descriptors set above and members declared after
    // thread_, all of which exist by the time the constructor body runs.
    thread_ = std::thread([this] {
      // Written on this thread without a lock; finished() reads it only after the join. Closing
      // the output afterwards gives next() an end of file, so it need not wait out its time.
      status_ = serve(server_, serverIn_, serverOut_, kWorkers);
      ::close(serverOut_);
      done_ = true;
    });
  }
  // The input is closed before the join because serve() ends at the end of its input; the other
  // way round, the join could wait forever. The thread is no longer joinable if the test already
  // called finished().
  ~Connection() {
    closeInput();
    if (thread_.joinable()) thread_.join();
    ::close(serverIn_);
    ::close(fromServer_);
  }

  void send(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    // ASSERT_EQ leaves only this function, so after a failed write the test is marked failed but
    // goes on.
    ASSERT_EQ(::write(toServer_, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  }
  void closeInput() {
    if (toServer_ >= 0) ::close(toServer_);
    // Makes a second call, such as the destructor's, do nothing; closing the old number again
    // could hit a descriptor opened since.
    toServer_ = -1;
  }

  // The next message, or nothing when none came within the time or the output ended.
  std::optional<std::string> next(std::chrono::milliseconds within = 10s) {
    // Fixed once for the whole call, so a message that arrives in many pieces does not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // The buffer comes before the pipe because one read can bring several messages. The rest
      // wait here for later calls, even once the server has ended.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for the server to end and returns its outcome.
  Status finished() {
    // Joins without a check, so call it once, and only after something that ends serve(), such as
    // closeInput() or an overlong message.
    thread_.join();
    return status_;
  }

 private:
  Server server_;
  int toServer_ = -1;
  int fromServer_ = -1;
  int serverIn_ = -1;
  int serverOut_ = -1;
  std::string buf_;
  std::thread thread_;
  Status status_;
  std::atomic<bool> done_{false};
};

// extra is pasted into params right after the arguments, so it must be empty or start with a
// comma, as in ,"_meta":{...}.
std::string call(int id, std::string_view tool, std::string_view extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":{})" + std::string(extra) + "}}";
}

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

// A missing or unreadable line is recorded as a failure and gives a default value, so the caller's
// own checks can still run.
json::Value parsed(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  if (!line) return {};
  auto v = json::parse(*line);
  EXPECT_TRUE(v) << *line;
  return v ? *v : json::Value();
}

servedTool slowTool(Gate& gate) {
  return servedTool{"slow", json::Value(json::Object{{"name", "slow"}}),
                    [&gate](const callContext& c, std::string_view) { return gate.pass(c); }};
}

TEST(ServerConcurrency, answersPingsWhileCallsRun) {
  // Declared before the connection, here and in the tests below, so that it is destroyed after it:
  // the tool holds a reference to the gate until the server's thread is joined.
  Gate gate;
  Connection conn({slowTool(gate)});
  // More calls than workers, so the wait below ends with every worker held at the gate. It would
  // never end if kWorkers were above ten. The ping's answer then shows that pings need no free
  // worker.
  for (int i = 1; i <= 10; ++i) conn.send(call(i, "slow"));
  while (gate.waiting < static_cast<int>(kWorkers)) std::this_thread::sleep_for(1ms);
  conn.send(ping(100));
  EXPECT_EQ(conn.next(), R"({"jsonrpc":"2.0","id":100,"result":{}})");
  gate.release();
  // Answers can come in any order. Ten reads that give ten different ids show that each call was
  // answered once.
  std::set<double> ids;
  for (int i = 0; i < 10; ++i) {
    const json::Value a = parsed(conn.next());
    ids.insert(number(at(a, "id")));
    EXPECT_EQ(json::compact(at(a, "result")),
              R"({"content":[{"text":"{\"passed\":true}","type":"text"}],"isError":false})");
  }
  EXPECT_EQ(ids.size(), 10U);
  conn.closeInput();
  EXPECT_TRUE(conn.finished());
}

TEST(ServerConcurrency, aCancelledCallIsNotAnswered) {
  Gate gate;
  Connection conn({slowTool(gate)});
  conn.send(call(7, "slow"));
  conn.send(call(8, "slow"));
  while (gate.waiting < 2) std::this_thread::sleep_for(1ms);
  conn.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
  while (gate.cancelled < 1) std::this_thread::sleep_for(1ms);
  // Sent only after the tool has seen the cancel, so an answer to call 7 written at that point
  // would arrive ahead of this one and fail the check.
  conn.send(ping(1));
  EXPECT_EQ(conn.next(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  gate.release();
  const json::Value a = parsed(conn.next());
  EXPECT_EQ(number(at(a, "id")), 8);
  conn.closeInput();
  EXPECT_TRUE(conn.finished());
  // The server has closed its output by now, so this reads what is left in the pipe and returns at
  // end of file without waiting 200 ms.
  EXPECT_EQ(conn.next(200ms), std::nullopt);  // nothing ever came for 7
}

TEST(ServerConcurrency, endOfInputWaitsForCallsInFlight) {
  std::atomic<int> finished{0};
  Connection conn({servedTool{"sleepy", json::Value(json::Object{}),
                              [&finished](const callContext&, std::string_view) {
                                std::this_thread::sleep_for(150ms);
                                ++finished;
                                return toolResult{"{}", false, {}};
                              }}});
  for (int i = 1; i <= 3; ++i) conn.send(call(i, "sleepy"));
  conn.closeInput();
  EXPECT_TRUE(conn.finished());
  // Checked before any answer is read: serve() may return only after all three handlers have run,
  // though its input ended while they slept or were still to start.
  EXPECT_EQ(finished, 3);
  // The answers are still in the pipe after the server has gone. They must be small enough to fit
  // there, since nobody was reading while it wrote them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(at(parsed(conn.next()), "result").isObject());
}

TEST(ServerConcurrency, messagesAreNeverInterleaved) {
  // Large answers from every worker at once, with pings in between: every line must be one whole
  // JSON message. Calls sent faster than the workers answer may find the queue full and be
  // answered as busy; those are whole messages too.
  const std::string big(12000, 'z');
  Connection conn(
      {servedTool{"big", json::Value(json::Object{}), [&big](const callContext&, std::string_view) {
                    return toolResult{big, false, {}};
                  }}});
  constexpr int kCalls = 200;
  // Sending needs its own thread: 200 answers of 12000 bytes are about 2.4 MB, far more than a
  // pipe holds. If one thread sent everything first, the server could block on its output and the
  // test on its input, each waiting for the other.
  std::thread sender([&] {
    for (int i = 1; i <= kCalls; ++i) {
      conn.send(call(i, "big"));
      // Negative ids tell pings from calls below: -10, -20 and so on to -200, which makes 20 pings
      // and 220 messages to read.
      if (i % 10 == 0) conn.send(ping(-i));
    }
    conn.closeInput();
  });
  std::set<double> calls;
  int pings = 0;
  for (int i = 0; i < kCalls + kCalls / 10; ++i) {
    const json::Value a = parsed(conn.next());
    const double id = number(at(a, "id"));
    if (id < 0) {
      ++pings;
    } else {
      calls.insert(id);
      const std::string& got = text(at(asItems(at(at(a, "result"), "content"))[0], "text"));
      EXPECT_TRUE(got == big || got.starts_with(R"({"error":{"code":"server_busy")"))
          << got.substr(0, 100);
    }
  }
  // Until this join only the sender may touch the input descriptor; afterwards the destructor can
  // use it again.
  sender.join();
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(pings, kCalls / 10);
  EXPECT_TRUE(conn.finished());
}

TEST(ServerConcurrency, reportsThrottledProgressBeforeTheAnswer) {
  Connection conn({servedTool{"upload", json::Value(json::Object{}),
                              [](const callContext& c, std::string_view) {
                                if (c.progress) {
                                  // 101 reports, 3 ms apart, far more often than notices may be
                                  // sent.
                                  for (std::uint64_t done = 0; done <= 1000; done += 10) {
                                    c.progress(done, 1000);
                                    std::this_thread::sleep_for(3ms);
                                  }
                                }
                                return toolResult{"{}", false, {}};
                              }}});
  conn.send(call(1, "upload", R"(,"_meta":{"progressToken":"tok<1>"})"));
  std::vector<double> seen;
  for (;;) {
    const json::Value m = parsed(conn.next());
    // Only a notice has a method, so the first message without one is taken as the answer and ends
    // the loop.
    if (at(m, "method").isString()) {
      EXPECT_EQ(text(at(m, "method")), "notifications/progress");
      const json::Value& p = at(m, "params");
      EXPECT_EQ(text(at(p, "progressToken")), "tok<1>");
      EXPECT_EQ(number(at(p, "total")), 1000);
      seen.push_back(number(at(p, "progress")));
      continue;
    }
    EXPECT_EQ(number(at(m, "id")), 1);
    break;
  }
  // About 300 ms of work at 10 notices a second at most, the last one at the total.
  ASSERT_GE(seen.size(), 2U);
  // About four notices fit into 300 ms; the higher bound leaves room for sleeps that overrun on a
  // busy machine.
  EXPECT_LE(seen.size(), 8U);
  EXPECT_EQ(seen.back(), 1000);
  // Strictly rising, so a value sent twice fails as well, the total included.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);

  // Without a token no notice is sent; an integer token is echoed as sent.
  conn.send(call(2, "upload"));
  // A notice for this call, or a late one for call 1, would be read here in place of the answer.
  EXPECT_EQ(number(at(parsed(conn.next()), "id")), 2);
  conn.send(call(3, "upload", R"(,"_meta":{"progressToken":12345678901234567890})"));
  const std::optional<std::string> first = conn.next();
  ASSERT_TRUE(first);
  // Compared as raw text because the number is above 2^53 and a double would lose its last digits;
  // it is also too large for a signed 64-bit integer.
  EXPECT_NE(first->find(R"("progressToken":12345678901234567890)"), std::string::npos) << *first;
  conn.closeInput();
  EXPECT_TRUE(conn.finished());
}

TEST(ServerConcurrency, anOverlongMessageEndsTheConnectionAfterAnsweringCallsInFlight) {
  Gate gate;
  Connection conn({slowTool(gate)});
  conn.send(call(1, "slow"));
  while (gate.waiting < 1) std::this_thread::sleep_for(1ms);
  // One byte over 16 KiB, before the line break that send() adds.
  conn.send(std::string(16385, ' '));
  conn.send(ping(2));  // never read
  // Give the reader time to meet the long line; a call cancelled by it would end at once.
  std::this_thread::sleep_for(300ms);
  gate.release();
  EXPECT_EQ(
      conn.next(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"passed\":true}","type":"text"}],"isError":false}})");
  const Status outcome = conn.finished();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "message_too_large");
  // The call in flight ran to its normal end: the long line stopped the reading but cancelled
  // nothing.
  EXPECT_EQ(gate.cancelled, 0);
  EXPECT_EQ(conn.next(200ms), std::nullopt);
}

TEST(ServerConcurrency, aFullQueueIsAnsweredAsBusyWithoutStoppingTheReader) {
  Gate gate;
  Connection conn({slowTool(gate)});
  const int running = static_cast<int>(kWorkers);
  const int accepted = running + static_cast<int>(kMaxWaitingCalls);
  // The workers are filled first and the queue only once each holds a call. Sent in one go, calls
  // not yet picked up would take up queue places and some could be refused too early.
  for (int i = 1; i <= running; ++i) conn.send(call(i, "slow"));
  while (gate.waiting < running) std::this_thread::sleep_for(1ms);
  for (int i = running + 1; i <= accepted; ++i) conn.send(call(i, "slow"));
  // Its answer coming next shows that the reader has taken in every call before it and refused
  // none.
  conn.send(ping(1000));
  EXPECT_EQ(conn.next(), R"({"jsonrpc":"2.0","id":1000,"result":{}})");
  // One call more is answered at once, as a busy error result; pings still come through.
  conn.send(call(accepted + 1, "slow"));
  const json::Value busy = parsed(conn.next());
  EXPECT_EQ(number(at(busy, "id")), accepted + 1);
  EXPECT_EQ(
      json::compact(at(busy, "result")),
      R"({"content":[{"text":"{\"error\":{\"code\":\"server_busy\",\"message\":\"Too many tool calls are waiting; try again once an answer has arrived\"}}","type":"text"}],"isError":true})");
  // Cancelling a waiting call takes it out of the queue at once, which makes room for another.
  conn.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
            std::to_string(accepted) + "}}");
  conn.send(call(accepted + 2, "slow"));
  // Were the queue still full, the busy answer to the call before would arrive ahead of this
  // ping's.
  conn.send(ping(1001));
  EXPECT_EQ(conn.next(), R"({"jsonrpc":"2.0","id":1001,"result":{}})");
  gate.release();
  std::set<double> ids;
  // The count is still accepted: the cancelled call gets no answer, the one that took its place
  // does, and the refused one was answered above.
  for (int i = 0; i < accepted; ++i) {
    const json::Value a = parsed(conn.next());
    EXPECT_EQ(at(at(a, "result"), "isError"), json::Value(false));
    ids.insert(number(at(a, "id")));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(accepted));
  EXPECT_FALSE(ids.contains(accepted));
  EXPECT_TRUE(ids.contains(accepted + 2));
  conn.closeInput();
  EXPECT_TRUE(conn.finished());
  EXPECT_EQ(conn.next(200ms), std::nullopt);
}

TEST(ServerConcurrency, aBatchIsAnsweredOnceItsLastCallEnds) {
  Gate gate;
  Connection conn({slowTool(gate)});
  // Batches belong to this protocol revision, so the session has to agree on it before the array
  // is sent.
  conn.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_TRUE(at(parsed(conn.next()), "result").isObject());
  conn.send("[" + call(1, "slow") + "," + ping(2) + "," + call(3, "slow") + "," + call(4, "slow") +
            "]");
  while (gate.waiting < 3) std::this_thread::sleep_for(1ms);
  // A cancelled call of the batch is left out of its answer.
  conn.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  while (gate.cancelled < 1) std::this_thread::sleep_for(1ms);
  // Answered while the batch is held at the gate, which also shows that the batch's own ping, id
  // 2, was not answered separately.
  conn.send(ping(5));
  EXPECT_EQ(conn.next(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  gate.release();
  const std::string passed =
      R"({"content":[{"text":"{\"passed\":true}","type":"text"}],"isError":false})";
  // One array in the order of the requests, whichever call ended first: 1, 2 and 4, without the
  // cancelled 3.
  EXPECT_EQ(conn.next(), R"([{"jsonrpc":"2.0","id":1,"result":)" + passed +
                             R"(},{"jsonrpc":"2.0","id":2,"result":{}},)"
                             R"({"jsonrpc":"2.0","id":4,"result":)" +
                             passed + "}]");
  conn.closeInput();
  EXPECT_TRUE(conn.finished());
}

}  // namespace
}  // namespace folivane::mcp
