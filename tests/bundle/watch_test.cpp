#include "bundle/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_folder.hpp"

namespace folivane::bundle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChangeWatchTest : public testing::TempFolderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel) << text;
  }
};

// A change wakes the watch, inotify's or the timed looks'; a burst of saves is one change; what
// the bundle leaves out (a hidden file, node_modules) wakes nothing; a folder made later is
// watched too.
TEST_P(ChangeWatchTest, tellsTheBundlesChangesAndOnlyThose) {
  write("index.html", "<title>a</title>");
  std::filesystem::create_directory(root_ + "/node_modules");
  auto watch = ChangeWatch::start(root_, GetParam());
  ASSERT_TRUE(watch) << watch.error().text();
  EXPECT_EQ(watch->notified(), GetParam());

  std::atomic<bool> stop{false};
  const auto interrupted = [&stop]() -> Status {
    if (stop) return Error::plain("stopped");
    return {};
  };
  // Left out by the bundle: no change.
  write(".index.html.swp", "x");
  write("node_modules/x.js", "x");
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(800ms);
    stop = true;
  });
  EXPECT_FALSE(watch->wait(100ms, interrupted));
  stopper.join();
  stop = false;

  // A burst: five saves 20 ms apart, taken as one change once they stop.
  std::thread saver([this] {
    for (int i = 0; i < 5; ++i) {
      write("index.html", "<title>" + std::to_string(i) + "</title>");
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto began = Clock::now();
  ASSERT_TRUE(watch->wait(300ms, interrupted));
  saver.join();
  EXPECT_GE(Clock::now() - began, 300ms);  // it waited for the burst to end
  // Nothing more came after the burst: the next wait finds nothing until stopped.
  std::thread stopper2([&stop] {
    std::this_thread::sleep_for(600ms);
    stop = true;
  });
  EXPECT_FALSE(watch->wait(100ms, interrupted));
  stopper2.join();
  stop = false;

  // A folder made since, and a file in it.
  std::filesystem::create_directory(root_ + "/css");
  write("css/a.css", "p{}");
  ASSERT_TRUE(watch->wait(100ms, interrupted));
  write("css/a.css", "p{color:red}");
  EXPECT_TRUE(watch->wait(100ms, interrupted));
}

INSTANTIATE_TEST_SUITE_P(inotifyAndLooks, ChangeWatchTest, ::testing::Values(true, false));

}  // namespace
}  // namespace folivane::bundle
