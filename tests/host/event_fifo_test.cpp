// The session's queue completes a waiting reader by posting to the reader's executor, never inside
// the call that made the item ready: a reader that reads again at once must not nest.
#include "host/event_fifo.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace molvex_host
