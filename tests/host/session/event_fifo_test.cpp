// The session's queue completes a waiting reader by posting to the reader's executor, never inside
// the call that made the item ready: a reader that reads again at once must not nest.
#include "host/session/event_fifo.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace molvex_host {
namespace {

TEST(EventFifo, CompletesOnTheReadersStrandButNeverInsideTheCallThatMadeItReady) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  EventFifo<int> fifo;
  bool inside = false;
  std::vector<std::pair<int, bool>> completions;  // value, ran inside the initiating call
  auto record = [&](std::optional<int> v) {
    EXPECT_TRUE(strand.running_in_this_thread());
    completions.emplace_back(v.value_or(-1), inside);
  };
  boost::asio::post(strand, [&] {
    fifo.push(1);
    inside = true;
    fifo.async_pop(boost::asio::bind_executor(strand, record));  // an item is ready
    inside = false;
  });
  io.run();
  io.restart();
  boost::asio::post(strand, [&] {
    fifo.async_pop(boost::asio::bind_executor(strand, record));  // waits
    inside = true;
    fifo.push(2);  // the producer is on the reader's strand too
    fifo.close();
    inside = false;
  });
  io.run();
  EXPECT_EQ(completions, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));
}

// An item pushed as urgent is read before the backlog; urgent items keep their order among
// themselves, and the rest follows in its own order, also after the queue is closed.
TEST(EventFifo, UrgentItemsGoBeforeTheBacklog) {
  boost::asio::io_context io;
  EventFifo<int> fifo;
  std::vector<int> read;
  std::function<void(std::optional<int>)> next = [&](std::optional<int> v) {
    if (!v) return;
    read.push_back(*v);
    fifo.async_pop(boost::asio::bind_executor(io, next));
  };
  for (int i = 1; i <= 3; ++i) fifo.push(i);
  fifo.push_urgent(10);
  fifo.push(4);
  fifo.push_urgent(11);
  fifo.push_urgent(12);
  EXPECT_EQ(fifo.size(), 7u);
  EXPECT_EQ(fifo.try_pop(), 10);
  fifo.close();
  fifo.async_pop(boost::asio::bind_executor(io, next));
  io.run();
  EXPECT_EQ(read, (std::vector<int>{11, 12, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace molvex_host
