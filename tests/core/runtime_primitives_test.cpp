#include "core/mpsc_queue.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/notify_all.hpp"
#include "core/runtime.hpp"
#include "core/set_once.hpp"
#include "core/testing/manual_time.hpp"

namespace molvex_core {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<std::vector<int>> drain(std::shared_ptr<MpscQueue<int>> q) {
  std::vector<int> got;
  while (auto item = co_await q->async_pop(boost::asio::use_awaitable)) got.push_back(*item);
  co_return got;
}

TEST(MpscQueue, ManyProducersKeepPerProducerOrderAndCloseEndsConsumer) {
  Runtime runtime(2);
  auto q = std::make_shared<MpscQueue<int>>();
  auto result = boost::asio::co_spawn(runtime.executor(), drain(q), boost::asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([q, p] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q->push(p * 1000 + i));
    });
  }
  for (auto& t : producers) t.join();
  q->close();
  EXPECT_FALSE(q->push(-1));
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  std::vector<int> got = result.get();
  ASSERT_EQ(got.size(), 4000u);
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]) << "producer " << v / 1000 << " out of order";
    last[v / 1000] = v % 1000;
  }
}

TEST(MpscQueue, ItemsQueuedBeforeCloseAreStillDelivered) {
  Runtime runtime(1);
  auto q = std::make_shared<MpscQueue<int>>();
  q->push(1);
  q->push(2);
  q->close();
  auto result = boost::asio::co_spawn(runtime.executor(), drain(q), boost::asio::use_future);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<int>{1, 2}));
}

// The program's pools post to each other; all stop before any goes, so a job still running on one
// posts into a stopped pool, never a destroyed one (ASan sees the difference).
TEST(Runtime, APoolStoppedBeforeAnotherGoesTakesItsLastPostsSafely) {
  auto runtime = std::make_unique<Runtime>(1);
  auto waits = std::make_unique<Runtime>(1);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> posted{false};
  boost::asio::post(runtime->executor(), [&] {
    started = true;
    for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(1ms);
    boost::asio::post(waits->executor(), [] {});
    posted = true;
  });
  // A pool stopped before its job began would drop the job; the case here is one already running.
  for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  waits->stop();
  runtime->stop();
  releaser.join();
  EXPECT_TRUE(posted);
  waits.reset();
  runtime.reset();
}

TEST(SetOnce, KeepsTheFirstValue) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);
}

TEST(NotifyAll, WakesCurrentWaitersAndStoresNoPermit) {
  NotifyAll n;
  n.notify_all();  // nobody waits: nothing is stored
  EXPECT_FALSE(n.wait_for(20ms));
  std::vector<std::future<bool>> waiters;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      ++started;
      return n.wait_for(5s);
    }));
  }
  while (started < 3) std::this_thread::yield();
  // A waiter counts from its own start; retry the wake until all have seen one (bounded).
  for (int round = 0; round < 500; ++round) {
    n.notify_all();
    bool all = true;
    for (auto& w : waiters) all = all && w.wait_for(1ms) == std::future_status::ready;
    if (all) break;
  }
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

// A ticket taken before the work counts a wake that comes before the wait itself.
TEST(NotifyAll, TicketCountsAWakeBeforeTheWait) {
  NotifyAll n;
  const auto early = n.ticket();
  n.notify_all();
  EXPECT_TRUE(n.wait_since(early, 5s)) << "woken in between: no wait";
  EXPECT_FALSE(n.wait_since(n.ticket(), 20ms)) << "nothing since the new ticket";
}

TEST(NotifyAll, AsyncWaitersWakeOrTimeOut) {
  Runtime runtime(2);
  NotifyAll n;
  auto wait = [&](std::chrono::milliseconds timeout) {
    return boost::asio::co_spawn(
        runtime.executor(),
        [&, timeout]() -> boost::asio::awaitable<bool> {
          co_return co_await n.async_wait_for(runtime.executor(), timeout, boost::asio::use_awaitable);
        },
        boost::asio::use_future);
  };
  auto timed_out = wait(10ms);
  ASSERT_EQ(timed_out.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(timed_out.get());

  auto woken = wait(5s);
  // The waiter registers on a pool thread; wake until it has seen one (bounded).
  for (int i = 0; i < 500 && woken.wait_for(1ms) != std::future_status::ready; ++i) n.notify_all();
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

TEST(ManualTime, FiresDueTimersInOrderWithTheClockAtTheirDueTime) {
  testing::ManualTime time(1000);
  std::vector<std::pair<int, std::uint64_t>> fired;
  time.schedule(600500, [&] { fired.emplace_back(3, time.now_ms()); });
  time.schedule(30000, [&] {
    fired.emplace_back(1, time.now_ms());
    time.schedule(30000, [&] { fired.emplace_back(2, time.now_ms()); });
  });
  time.advance(600499);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, std::uint64_t{31000}));
  EXPECT_EQ(fired[1], std::make_pair(2, std::uint64_t{61000}));
  time.advance(1);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].second, 601500u);
}

}  // namespace
}  // namespace molvex_core
