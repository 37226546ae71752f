#include "platform/webrtc/impl/network_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;

// A call that gives up while the thread is busy elsewhere must not leave its closure to run later
// on the caller's borrowed arguments (its frame is gone by then).
TEST(NetworkThread, CallThatGaveUpBeforeItsClosureStartedNeverRunsIt) {
  NetworkThread thread("test-net");
  std::promise<void> release;
  auto released = release.get_future().share();
  thread.post([released] { released.wait(); });  // the thread is stuck behind this
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    auto borrowed = std::make_unique<std::string>("description");
    auto result = thread.call([&borrowed, ran] {
      ran->store(true);
      return borrowed->size();
    }, 50ms);
    EXPECT_FALSE(result.has_value());
  }  // `borrowed` is destroyed here, the closure still queued
  release.set_value();
  ASSERT_TRUE(thread.call([] {}, 5s));  // everything posted before has run or been skipped
  EXPECT_FALSE(ran->load());
}

TEST(NetworkThread, CallThatRunsPastItsWaitIsWaitedOut) {
  NetworkThread thread("test-net");
  std::atomic<bool> finished{false};
  auto result = thread.call([&] {
    std::this_thread::sleep_for(200ms);  // longer than the caller's wait
    finished = true;
    return 7;
  }, 20ms);
  // The closure had started: the call waited for it and has its value.
  EXPECT_TRUE(finished.load());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(NetworkThread, CallDroppedByAStoppedThreadReturnsAtOnce) {
  NetworkThread thread("test-net");
  std::promise<void> release;
  auto released = release.get_future().share();
  thread.post([released] { released.wait(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    thread.stop();
    release.set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.call([] { return 1; }, 10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
}

// Two closers at once: only one joins the thread, the other waits for it and neither hangs.
TEST(NetworkThread, JoinFromTwoThreadsAtOnce) {
  NetworkThread thread("test-net");
  thread.post([] { std::this_thread::sleep_for(50ms); });
  std::thread a([&] { thread.join(); }), b([&] { thread.join(); });
  a.join();
  b.join();
  EXPECT_FALSE(thread.post([] {}));
}

}  // namespace
}  // namespace molvex_platform::webrtc
