#include "platform/webrtc/sctp/sctp_association.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/platform/webrtc/sctp/sctp_pair.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

struct ChannelCase {
  std::string label;
  DataChannelInit init;
};

// The host's three channels: created before the association starts, opened by DCEP, announced on
// the answering side with the options they were made with.
TEST_F(SctpPairTest, HostChannelsOpenOnTheAnsweringSideWithTheirLabelsAndReliability) {
  make();
  const std::vector<ChannelCase> cases = {
      {"ctrl", {}},
      {"file", {}},
      {"input", {.ordered = false, .max_retransmits = 0}},
  };
  std::vector<std::shared_ptr<DataChannel>> local;
  for (const auto& c : cases) local.push_back(host.create(c.label, c.init));
  EXPECT_FALSE(local[0]->stream_id()) << "no stream before the DTLS role is known";
  start();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(next_is<ChannelOpened>(*local[i])) << cases[i].label;
    ASSERT_TRUE(local[i]->stream_id());
    EXPECT_EQ(*local[i]->stream_id() % 2, 1) << "the DTLS server takes odd streams";
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto remote = viewer.remote(i);
    ASSERT_TRUE(remote);
    auto it = std::find_if(cases.begin(), cases.end(), [&](auto& c) { return c.label == remote->label(); });
    ASSERT_NE(it, cases.end()) << remote->label();
    auto& mine = local[static_cast<std::size_t>(it - cases.begin())];
    EXPECT_EQ(remote->stream_id(), mine->stream_id());
    EXPECT_EQ(remote->init().ordered, it->init.ordered);
    EXPECT_EQ(remote->init().max_retransmits, it->init.max_retransmits);
    EXPECT_FALSE(remote->init().max_packet_life_time_ms);
    EXPECT_EQ(remote->init().protocol, "");
    ASSERT_TRUE(next_is<ChannelOpened>(*remote));
    // Both directions carry messages once open, including the empty forms.
    EXPECT_FALSE(remote->send_text("from viewer"));
    EXPECT_EQ(next_text(*mine), "from viewer");
    EXPECT_FALSE(mine->send_text(""));
    EXPECT_EQ(next_text(*remote), "");
    EXPECT_FALSE(mine->send_binary({}));
    auto empty = next(*remote);
    ASSERT_TRUE(empty && std::holds_alternative<BinaryMessage>(*empty));
    EXPECT_TRUE(std::get<BinaryMessage>(*empty).data.empty());
  }
  // A channel made once the association is up gets the client's parity on the other side.
  auto late = viewer.create("late");
  auto announced = host.remote(0);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->label(), "late");
  ASSERT_TRUE(announced->stream_id());
  EXPECT_EQ(*announced->stream_id() % 2, 0);
  EXPECT_TRUE(next_is<ChannelOpened>(*late));
}

TEST_F(SctpPairTest, OrderedMessagesArriveInOrderOverALossyReorderingPipe) {
  make();
  auto ctrl = host.create("ctrl");
  start();
  auto remote = viewer.remote(0);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(next_is<ChannelOpened>(*ctrl));
  ASSERT_TRUE(next_is<ChannelOpened>(*remote));
  pipe.set_loss(0.02);
  pipe.set_reorder(true);
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(ctrl->send_text("m" + std::to_string(i)));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(next_text(*remote), "m" + std::to_string(i));
  EXPECT_GT(pipe.dropped(), 0u);
}

// Unordered with no retransmission: what is lost stays lost (PR-SCTP moves past it), what arrives
// arrives once.
TEST_F(SctpPairTest, PartialReliableMessagesArriveOrAreLostButNeverTwice) {
  make();
  auto input = host.create("input", {.ordered = false, .max_retransmits = 0});
  start();
  auto remote = viewer.remote(0);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(next_is<ChannelOpened>(*input));
  ASSERT_TRUE(next_is<ChannelOpened>(*remote));
  pipe.set_loss(0.1);
  pipe.set_reorder(true);
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(input->send_text(std::to_string(i)));
  std::vector<int> seen(kCount, 0);
  int received = 0;
  // Loss shrinks the congestion window and backs the retransmission timer off, so the stream can
  // pause for seconds; it is over once nothing is queued and nothing has come for a while.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto event = next(*remote, 500ms);
    if (!event) {
      if (input->buffered_amount() > 0) continue;
      event = next(*remote, 3s);
      if (!event) break;
    }
    ASSERT_TRUE(std::holds_alternative<TextMessage>(*event));
    int n = std::stoi(std::get<TextMessage>(*event).text);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, kCount);
    EXPECT_EQ(++seen[static_cast<std::size_t>(n)], 1) << "message " << n << " arrived twice";
    ++received;
  }
  EXPECT_GT(received, kCount / 2);
  EXPECT_LT(received, kCount) << "with 10% loss and no retransmission some must be lost";
  // The channel still works afterwards (over a clean pipe: the message is not retransmitted).
  pipe.set_loss(0);
  pipe.set_reorder(false);
  EXPECT_FALSE(remote->send_text("still here"));
  EXPECT_EQ(next_text(*input), "still here");
}

// Large messages on a channel that never retransmits: a message that loses a piece is dropped
// whole and never glued onto the next one, and the losses do not stall the stream.
TEST_F(SctpPairTest, LargePartialReliableMessagesArriveWholeOrNotAtAll) {
  SctpConfig config;
  config.remote_max_message_size = 262144;
  make(config, config);
  auto channel = host.create("bulk", {.ordered = false, .max_retransmits = 0});
  start();
  auto remote = viewer.remote(0);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(next_is<ChannelOpened>(*channel));
  ASSERT_TRUE(next_is<ChannelOpened>(*remote));
  pipe.set_loss(0.005);
  constexpr unsigned kCount = 40;
  constexpr std::size_t kSize = 100 * 1024;  // two fit under the largest size: gluing would show
  for (unsigned i = 0; i < kCount; ++i) ASSERT_FALSE(channel->send_binary(pattern(kSize, i)));
  std::set<unsigned> seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto event = next(*remote, 500ms);
    if (!event) {
      if (channel->buffered_amount() > 0) continue;
      event = next(*remote, 3s);
      if (!event) break;
    }
    ASSERT_TRUE(std::holds_alternative<BinaryMessage>(*event));
    const auto& data = std::get<BinaryMessage>(*event).data;
    ASSERT_EQ(data.size(), kSize);
    unsigned index = kCount;
    for (unsigned i = 0; i < kCount; ++i)
      if (data == pattern(kSize, i)) index = i;
    ASSERT_LT(index, kCount) << "a message that is none of those sent";
    EXPECT_TRUE(seen.insert(index).second) << index;
  }
  EXPECT_GT(seen.size(), 0u);
}

TEST_F(SctpPairTest, LargestMessagesArriveIntactAndLargerOnesAreRefused) {
  SctpConfig viewer_config;
  viewer_config.remote_max_message_size = 65536;  // the host's description had no max-message-size
  SctpConfig host_config;
  host_config.remote_max_message_size = 262144;
  make(host_config, viewer_config);
  // Every SCTP packet must fit one DTLS record in a UDP datagram that needs no IP fragmentation.
  std::atomic<std::size_t> largest_packet{0};
  pipe.set_drop([&](int, std::span<const std::uint8_t> packet) {
    largest_packet = std::max(largest_packet.load(), packet.size());
    return false;
  });
  auto file = host.create("file");
  start();
  auto remote = viewer.remote(0);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(next_is<ChannelOpened>(*file));
  ASSERT_TRUE(next_is<ChannelOpened>(*remote));

  struct SizeCase {
    DataChannel* from;
    std::size_t size;
    bool accepted;
  };
  const SizeCase cases[] = {
      {file.get(), 262144, true},     {file.get(), 262145, false},  // our own limit
      {remote.get(), 65536, true},    {remote.get(), 65537, false},  // the peer's advertised limit
      {file.get(), 1, true},
  };
  for (const auto& c : cases) {
    auto error = c.from->send_binary(pattern(c.size, static_cast<unsigned>(c.size)));
    EXPECT_EQ(!error, c.accepted) << c.size;
  }
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(file->send_binary(pattern(262144, static_cast<unsigned>(i))));

  auto expect_binary = [](DataChannel& channel, const std::vector<std::byte>& want) {
    auto event = next(channel);
    ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event));
    EXPECT_TRUE(std::get<BinaryMessage>(*event).data == want) << want.size();
  };
  expect_binary(*remote, pattern(262144, 262144));
  expect_binary(*remote, pattern(1, 1));
  for (int i = 0; i < 4; ++i) expect_binary(*remote, pattern(262144, static_cast<unsigned>(i)));
  expect_binary(*file, pattern(65536, 65536));
  EXPECT_LE(largest_packet.load(), 1200u);
  EXPECT_GT(largest_packet.load(), 1000u);
}

TEST_F(SctpPairTest, ClosingOneSideClosesEveryChannelOnTheOther) {
  make();
  std::vector<std::shared_ptr<DataChannel>> local;
  for (const char* label : {"ctrl", "file", "input"}) local.push_back(host.create(label));
  start();
  std::vector<std::shared_ptr<DataChannel>> remote;
  for (std::size_t i = 0; i < 3; ++i) {
    remote.push_back(viewer.remote(i));
    ASSERT_TRUE(remote.back());
    ASSERT_TRUE(next_is<ChannelOpened>(*remote.back()));
    ASSERT_TRUE(next_is<ChannelOpened>(*local[i]));
  }
  ASSERT_FALSE(local[0]->send_text("last words"));
  host.association->close();
  EXPECT_TRUE(host.wait_closed(0ms)) << "close() returns after on_closed";
  for (auto& channel : local) {
    EXPECT_TRUE(next_is<ChannelClosed>(*channel, 0ms));
    EXPECT_TRUE(next_is<ChannelEnd>(*channel, 0ms));
    EXPECT_TRUE(channel->send_text("too late")) << "a closed channel refuses sends";
  }
  ASSERT_TRUE(viewer.wait_closed());
  for (auto& channel : remote) {
    // Whatever arrived before the abort may precede the close; then closed, then end for good.
    auto event = next(*channel);
    while (event && std::holds_alternative<TextMessage>(*event)) event = next(*channel);
    ASSERT_TRUE(event && std::holds_alternative<ChannelClosed>(*event)) << channel->label();
    EXPECT_TRUE(next_is<ChannelEnd>(*channel, 0ms));
    EXPECT_TRUE(next_is<ChannelEnd>(*channel, 0ms));
    EXPECT_EQ(channel->state(), DataChannelState::closed);
  }
}

// The peer is gone (everything is lost): close still ends every channel and fires on_closed before
// it returns, since it aborts instead of waiting for a SHUTDOWN handshake.
TEST_F(SctpPairTest, CloseDoesNotWaitForAPeerThatVanished) {
  make();
  auto ctrl = host.create("ctrl");
  start();
  ASSERT_TRUE(next_is<ChannelOpened>(*ctrl));
  pipe.set_loss(1.0);
  ASSERT_FALSE(ctrl->send_text("into the void"));
  host.association->close();
  EXPECT_TRUE(host.wait_closed(0ms));
  EXPECT_TRUE(next_is<ChannelClosed>(*ctrl, 0ms));
  EXPECT_TRUE(next_is<ChannelEnd>(*ctrl, 0ms));
  auto late = host.create("after close");
  EXPECT_TRUE(next_is<ChannelClosed>(*late)) << "a channel made after close never opens";
}

// A channel closed before the association starts never reaches the wire; its sibling does.
TEST_F(SctpPairTest, AChannelClosedBeforeStartIsNeverOpened) {
  make();
  auto dropped = host.create("dropped");
  auto kept = host.create("kept");
  dropped->close();
  EXPECT_TRUE(next_is<ChannelClosed>(*dropped, 0ms));
  start();
  ASSERT_TRUE(next_is<ChannelOpened>(*kept));
  auto remote = viewer.remote(0);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->label(), "kept");
  EXPECT_FALSE(viewer.remote(1, 300ms));
}

TEST_F(SctpPairTest, ClosingOneChannelResetsOnlyItsStream) {
  make();
  auto ctrl = host.create("ctrl");
  auto file = host.create("file");
  start();
  auto remote_ctrl = viewer.remote(0);
  auto remote_file = viewer.remote(1);
  ASSERT_TRUE(remote_ctrl && remote_file);
  if (remote_ctrl->label() != "ctrl") std::swap(remote_ctrl, remote_file);
  for (auto* c : {ctrl.get(), file.get(), remote_ctrl.get(), remote_file.get()}) ASSERT_TRUE(next_is<ChannelOpened>(*c));

  ASSERT_FALSE(file->send_text("queued before close"));
  file->close();
  EXPECT_EQ(next_text(*remote_file), "queued before close");
  EXPECT_TRUE(next_is<ChannelClosed>(*remote_file));
  EXPECT_TRUE(next_is<ChannelEnd>(*remote_file, 0ms));
  EXPECT_TRUE(next_is<ChannelClosed>(*file));
  EXPECT_FALSE(ctrl->send_text("ctrl lives"));
  EXPECT_EQ(next_text(*remote_ctrl), "ctrl lives");
}

// Reading through Asio: each event completes on the reader's executor, in order, ending with End.
TEST_F(SctpPairTest, AsyncReadsCompleteInOrderOnTheCallersExecutor) {
  make();
  auto ctrl = host.create("ctrl");
  start();
  auto remote = viewer.remote(0);
  ASSERT_TRUE(remote);
  boost::asio::io_context io;
  std::vector<std::string> log;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto event = co_await remote->async_next_event(boost::asio::use_awaitable);
          if (std::holds_alternative<ChannelOpened>(event)) log.push_back("open");
          if (auto* text = std::get_if<TextMessage>(&event)) log.push_back(text->text);
          if (std::holds_alternative<ChannelClosed>(event)) log.push_back("closed");
          if (std::holds_alternative<ChannelEnd>(event)) co_return;
        }
      },
      boost::asio::detached);
  ASSERT_TRUE(next_is<ChannelOpened>(*ctrl));
  for (const char* text : {"a", "b", "c"}) ASSERT_FALSE(ctrl->send_text(text));
  ctrl->close();
  io.run_for(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"open", "a", "b", "c", "closed"}));
}

}  // namespace
}  // namespace molvex_platform::webrtc::testing
