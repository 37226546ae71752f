#include "platform/webrtc/impl/network_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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
  // Whether the closure starts inside the caller's short wait depends on the machine: either way a
  // call that returns leaves nothing running on its arguments.
  NetworkThread thread("test-net");
  int waited_out = 0;
  for (int round = 0; round < 5; ++round) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto result = thread.call([started, finished] {
      started->store(true);
      std::this_thread::sleep_for(150ms);  // longer than the caller's wait
      finished->store(true);
      return 7;
    }, 50ms);
    if (started->load()) {
      ++waited_out;
      EXPECT_TRUE(finished->load());
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 7);
    } else {
      EXPECT_FALSE(result.has_value());
    }
    ASSERT_TRUE(thread.call([] {}, 5s));
    EXPECT_EQ(started->load(), result.has_value()) << "a closure ran after its call gave up";
  }
  std::printf("%d of 5 calls waited out a closure that overran\n", waited_out);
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
