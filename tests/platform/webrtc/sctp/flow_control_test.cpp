// Sending under the buffered-amount rule and receiving with a stalled reader: SCTP carries the
// pressure end to end, so neither side buffers without bound. How a channel's queue weighs and
// completes reads.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <optional>
#include <span>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/webrtc/sctp/impl/channel_state.hpp"
#include "tests/platform/webrtc/sctp/sctp_pair.hpp"
#include "tests/platform/webrtc/sctp/file_transfer.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

class FlowControlTest : public SctpPairTest {
 protected:
  void SetUp() override {
    make();
    file_ = host.create("file");
    start();
    remote_ = viewer.remote(0);
    ASSERT_TRUE(remote_);
    ASSERT_TRUE(next_is<ChannelOpened>(*file_));
    ASSERT_TRUE(next_is<ChannelOpened>(*remote_));
  }
  std::shared_ptr<DataChannel> file_;
  std::shared_ptr<DataChannel> remote_;
};

// The viewer page's file sender: 16 KiB chunks, pause above 1 MiB buffered, resume when the
// low-threshold event reports 256 KiB.
TEST_F(FlowControlTest, SixtyFourMebibytesArriveWithTheSameDigest) {
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  auto t = transfer_file(*file_, *remote_, kTotal, kChunk, 120s);
  EXPECT_FALSE(t.failed);
  EXPECT_EQ(t.received, kTotal);
  EXPECT_EQ(t.received_digest, t.sent_digest);
  EXPECT_LE(t.peak_buffered, kPauseAbove + kChunk);
}

TEST_F(FlowControlTest, AStalledReaderHoldsTheSenderBack) {
  constexpr std::size_t kMessage = 64 * 1024;
  constexpr std::size_t kCount = 128;  // 8 MiB
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_FALSE(file_->send_binary(pattern(kMessage, static_cast<unsigned>(i))));
  // Let the pipe settle: once the reader's queue and the windows are full, nothing more moves.
  std::size_t before = SIZE_MAX;
  for (int i = 0; i < 100 && file_->buffered_amount() != before; ++i) {
    before = file_->buffered_amount();
    std::this_thread::sleep_for(100ms);
  }
  // The reader holds at most its 1 MiB queue, the receive window 1 MiB, the send buffer 1 MiB.
  EXPECT_GE(file_->buffered_amount(), 4u * 1024 * 1024);
  for (std::size_t i = 0; i < kCount; ++i) {
    auto event = next(*remote_);
    ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event)) << i;
    ASSERT_TRUE(std::get<BinaryMessage>(*event).data == pattern(kMessage, static_cast<unsigned>(i))) << i;
  }
  EXPECT_EQ(file_->buffered_amount(), 0u);
}

// The advertised window of a SACK in an SCTP packet from the pipe, if the packet carries one.
std::optional<std::uint32_t> sack_window(std::span<const std::uint8_t> packet) {
  for (std::size_t at = 12; at + 12 <= packet.size();) {
    const std::size_t length = std::size_t{packet[at + 2]} << 8 | packet[at + 3];
    if (length < 4) break;
    if (packet[at] == 3)
      return std::uint32_t{packet[at + 8]} << 24 | std::uint32_t{packet[at + 9]} << 16 |
             std::uint32_t{packet[at + 10]} << 8 | packet[at + 11];
    at += (length + 3) & ~std::size_t{3};
  }
  return std::nullopt;
}

bool carries_data(std::span<const std::uint8_t> packet) {
  for (std::size_t at = 12; at + 4 <= packet.size();) {
    const std::size_t length = std::size_t{packet[at + 2]} << 8 | packet[at + 3];
    if (length < 4) break;
    if (packet[at] == 0 || packet[at] == 64) return true;
    at += (length + 3) & ~std::size_t{3};
  }
  return false;
}

// A sender that never probes a closed window (werift does not) waits for the SACK that reopens it.
// Every SACK the receiver sends while its reader drains the backlog is lost: the stream must
// still resume once SACKs get through again, whatever else the receiver has to send by then.
TEST_F(FlowControlTest, AReopenedWindowReachesASenderThatNeverProbes) {
  constexpr std::size_t kMessage = 64 * 1024;
  constexpr std::size_t kCount = 96;  // 6 MiB: more than the reader's queue and the window hold
  constexpr std::uint32_t kOnePacket = 1200 - 12;
  std::atomic<bool> sender_sees_room{true};
  std::atomic<bool> updates_lost{false};
  pipe.set_drop([&](int from, std::span<const std::uint8_t> packet) {
    if (from == 0) return !sender_sees_room.load() && carries_data(packet);  // no probes
    const auto window = sack_window(packet);
    if (!window) return false;
    if (updates_lost.load()) return true;
    sender_sees_room = *window >= kOnePacket;
    return false;
  });
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_FALSE(file_->send_binary(pattern(kMessage, static_cast<unsigned>(i))));
  // Nothing read: the window closes and the sender stops.
  for (int i = 0; i < 100 && sender_sees_room.load(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(sender_sees_room.load());

  updates_lost = true;
  std::atomic<std::size_t> read{0};
  std::thread reader([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      auto event = remote_->wait_next_event(20s);
      if (!event || !std::holds_alternative<BinaryMessage>(*event)) return;
      if (std::get<BinaryMessage>(*event).data != pattern(kMessage, static_cast<unsigned>(i))) return;
      ++read;
    }
  });
  // The reader takes what had arrived; every window update meanwhile is lost.
  std::size_t seen = SIZE_MAX;
  for (int i = 0; i < 50 && read.load() != seen; ++i) {
    seen = read.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(read.load(), kCount);
  const std::size_t before = read.load();
  updates_lost = false;
  const auto resumed = std::chrono::steady_clock::now();
  // The stream resumes when the next message is read; the rest of the 6 MiB then takes what the
  // machine gives it (seconds under sanitizers on a busy machine), which says nothing of the window.
  std::optional<std::chrono::milliseconds> took;
  for (int i = 0; i < 1200 && read.load() < kCount; ++i) {
    if (!took && read.load() > before) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
    }
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(read.load(), kCount) << "stalled after " << read.load();
  ASSERT_TRUE(took) << "nothing more was read after the window reopened";
  RecordProperty("resumed_ms", static_cast<int>(took->count()));
  // The first repeats come 0.2, 0.4 and 0.8 s after the update, then every second.
  EXPECT_LT(took->count(), 5000);
  pipe.set_drop({});
  reader.join();
}

// A peer that opens many channels and fills each below its own limit meets one budget for them
// all: the receiver holds about 4 MiB, not 256 KiB times the channels, and the rest waits at the
// sender. Read in turns, every message still arrives, in order on its channel.
TEST_F(FlowControlTest, ChannelsAPeerOpensShareOneReceiveBudget) {
  constexpr std::size_t kChannels = 64, kMessages = 4, kMessage = 64 * 1024;  // 16 MiB, 256 KiB a channel
  std::vector<std::shared_ptr<DataChannel>> senders;
  for (std::size_t i = 0; i < kChannels; ++i) {
    senders.push_back(host.create("extra-" + std::to_string(i)));
    ASSERT_TRUE(next_is<ChannelOpened>(*senders.back()));
  }
  auto seed = [](std::size_t channel, std::size_t message) { return static_cast<unsigned>(channel * 100 + message); };
  for (std::size_t m = 0; m < kMessages; ++m)
    for (std::size_t i = 0; i < kChannels; ++i) ASSERT_FALSE(senders[i]->send_binary(pattern(kMessage, seed(i, m))));
  auto buffered = [&] {
    std::size_t sum = 0;
    for (auto& c : senders) sum += c->buffered_amount();
    return sum;
  };
  std::size_t before = SIZE_MAX;
  for (int i = 0; i < 100 && buffered() != before; ++i) {
    before = buffered();
    std::this_thread::sleep_for(300ms);
  }
  // 16 MiB less the budget, one message over it, usrsctp's receive window and send buffer.
  EXPECT_GE(buffered(), 8u * 1024 * 1024) << "the receiver took every channel's share";

  std::vector<std::shared_ptr<DataChannel>> receivers;
  for (std::size_t i = 0; i < kChannels; ++i) {
    receivers.push_back(viewer.remote(i + 1));
    ASSERT_TRUE(receivers.back());
    ASSERT_TRUE(next_is<ChannelOpened>(*receivers.back()));
  }
  std::vector<std::size_t> received(kChannels, 0);
  std::size_t total = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (total < kChannels * kMessages && std::chrono::steady_clock::now() < until) {
    bool any = false;
    for (std::size_t i = 0; i < kChannels; ++i) {
      auto event = receivers[i]->try_next_event();
      if (!event) continue;
      any = true;
      ASSERT_TRUE(std::holds_alternative<BinaryMessage>(*event)) << i;
      ASSERT_LT(received[i], kMessages) << i;
      ASSERT_TRUE(std::get<BinaryMessage>(*event).data == pattern(kMessage, seed(i, received[i]))) << i;
      ++received[i];
      ++total;
    }
    if (!any) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(total, kChannels * kMessages);
  EXPECT_EQ(buffered(), 0u);
}

// The receiving side's queue weighs every message at least kMinMessageWeight: a flood of empty
// or one-byte messages (each still an entry) stops the association reading like a flood of bytes.
TEST(ReceiveQueue, SmallAndEmptyMessagesStillFillIt) {
  struct Owner : impl::ChannelOwner {
    void request_flush() override {}
    void request_close(std::uint16_t) override {}
    void request_reading() override { ++resumed; }
    bool fully_acknowledged() const override { return true; }
    int resumed = 0;
  };
  const std::vector<std::pair<std::string, DataChannelEvent>> cases = {
      {"empty text", TextMessage{}},
      {"empty binary", BinaryMessage{}},
      {"one byte", TextMessage{"x"}},
  };
  const std::size_t limit = impl::ChannelState::kReceiveQueueBytes / kMinMessageWeight;
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto owner = std::make_shared<Owner>();
    impl::ChannelState state("ctrl", {}, owner);
    state.mark_open();
    std::size_t delivered = 0;
    while (!state.over_receive_limit() && delivered < 4 * limit) {
      state.deliver(message);
      ++delivered;
    }
    EXPECT_EQ(delivered, limit);
    // Taking one message brings the queue under its limit and the association reads again.
    ASSERT_TRUE(state.try_pop() && state.try_pop());
    EXPECT_FALSE(state.over_receive_limit());
    EXPECT_EQ(owner->resumed, 1);
  }
}

// A read completes by a post to the reader's executor, never inside the call that made the event
// ready (the read itself, or the delivery): a reader that reads again at once must not nest.
TEST(ChannelRead, CompletesOnTheReadersStrandButNeverInsideTheCallThatMadeItReady) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  auto state = std::make_shared<impl::ChannelState>("ctrl", DataChannelInit{}, std::weak_ptr<impl::ChannelOwner>{});
  state->mark_open();
  DataChannel channel(state);
  bool inside = false;
  std::vector<std::pair<std::size_t, bool>> completions;  // event index, ran inside the initiating call
  auto record = [&](DataChannelEvent event) {
    EXPECT_TRUE(strand.running_in_this_thread());
    completions.emplace_back(event.index(), inside);
  };
  boost::asio::post(strand, [&] {
    inside = true;
    channel.async_next_event(boost::asio::bind_executor(strand, record));  // the open event is ready
    inside = false;
  });
  io.run();
  io.restart();
  boost::asio::post(strand, [&] {
    channel.async_next_event(boost::asio::bind_executor(strand, record));  // waits
    inside = true;
    state->deliver(TextMessage{"a"});
    inside = false;
  });
  io.run();
  EXPECT_EQ(completions, (std::vector<std::pair<std::size_t, bool>>{{0, false}, {1, false}}));
}

// The viewer uploads a file while it moves the mouse: an input message sent behind 4 MiB of queued
// file chunks must not wait for all of them.
TEST_F(FlowControlTest, AQuietChannelIsNotStarvedByABusyOne) {
  auto input = host.create("input", {.ordered = false, .max_retransmits = 0});
  auto remote_input = viewer.remote(1);
  ASSERT_TRUE(remote_input);
  ASSERT_TRUE(next_is<ChannelOpened>(*input));
  ASSERT_TRUE(next_is<ChannelOpened>(*remote_input));
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kChunks = 256;  // 4 MiB
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_FALSE(file_->send_binary(pattern(kChunk, 1)));
  ASSERT_FALSE(input->send_text("mouse moved"));
  std::size_t file_bytes = 0;
  std::optional<std::size_t> input_seen_at;
  while (file_bytes < kChunks * kChunk) {
    auto event = next(*remote_);
    ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event));
    file_bytes += std::get<BinaryMessage>(*event).data.size();
    if (!input_seen_at && remote_input->try_next_event()) input_seen_at = file_bytes;
  }
  if (!input_seen_at && next_is<TextMessage>(*remote_input, 1s)) input_seen_at = file_bytes;
  ASSERT_TRUE(input_seen_at);
  EXPECT_LT(*input_seen_at, 2u * 1024 * 1024) << "the input message waited behind most of the file";
}

}  // namespace
}  // namespace molvex_platform::webrtc::testing
