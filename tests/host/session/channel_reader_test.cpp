// A channel's reader in front of a session that does not take its events: it stops at the
// channel's caps, by bytes and by count, and goes on when the session takes one.
#include "host/session/channel_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/webrtc/sctp/impl/channel_state.hpp"

namespace molvex_host {
namespace {

struct Case {
  std::string name;
  rtc::DataChannelEvent message;
  std::size_t count;  // sent
  std::size_t held;   // events posted (the open event first) when the reader stops
  std::size_t held_after_two;  // once the session took two of them
};

TEST(ChannelReader, StopsAtItsCapsHoweverSmallTheMessages) {
  const std::vector<Case> cases = {
      {"empty messages", rtc::BinaryMessage{}, 3 * kReaderMessageCap, kReaderMessageCap, kReaderMessageCap},
      {"one-byte messages", rtc::TextMessage{"x"}, 3 * kReaderMessageCap, kReaderMessageCap, kReaderMessageCap},
      // 64 KiB messages: the byte cap (1 MiB) stops it first, one message past it.
      {"large messages", rtc::BinaryMessage{std::vector<std::byte>(64 * 1024)}, 64, 1 + 17, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    auto state = std::make_shared<rtc::impl::ChannelState>("input", rtc::DataChannelInit{},
                                                           std::weak_ptr<rtc::impl::ChannelOwner>{});
    state->mark_open();
    for (std::size_t i = 0; i < c.count; ++i) state->deliver(c.message);
    auto channel = std::make_shared<rtc::DataChannel>(state);
    auto queue = std::make_shared<LoopQueue>();
    auto reader = std::make_shared<ChannelReader>(strand, channel, ChannelTag::input, SessionEventSender(queue),
                                                  kInputChannelCap);
    reader->start();
    for (int i = 0; i < 1000000 && io.poll() > 0; ++i) {
    }
    EXPECT_EQ(queue->size(), c.held);
    // The session takes the open event and one message: the reader goes on up to its caps again.
    for (int taken = 0; taken < 2; ++taken) {
      auto event = queue->try_pop();
      ASSERT_TRUE(event);
      auto* in = std::get_if<ChannelEventIn>(&std::get<SessionEvent>(*event));
      ASSERT_TRUE(in);
      boost::asio::post(strand, [reader, bytes = in->bytes] { reader->release(bytes); });
    }
    for (int i = 0; i < 1000000 && io.poll() > 0; ++i) {
    }
    EXPECT_EQ(queue->size(), c.held_after_two);
    reader->stop();
    channel.reset();
    io.run_for(std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace molvex_host
