// Data channels through two real peer connections on 127.0.0.1: ICE, DTLS and SCTP together.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/sctp/sctp_pair.hpp"
#include "tests/platform/webrtc/sctp/file_transfer.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Drops this share of our outgoing DTLS application records (SCTP packets), seeded; the handshake
// and everything else pass.
PacketHook sctp_loss(double share) {
  // The mutex and the generator live in one shared object, so every copy of the returned hook
  // draws from the same seeded sequence, and the lock keeps the draws in order if the hook is
  // called concurrently.
  auto random = std::make_shared<std::pair<std::mutex, std::mt19937>>();
  random->second.seed(11);
  return [random, share](PacketDirection direction, std::span<const std::uint8_t> packet) {
    // A first byte of 23 is the TLS/DTLS application-data content type, so only records carrying
    // SCTP can be dropped; handshake records, received packets and empty datagrams pass with a
    // default verdict.
    if (direction != PacketDirection::send || packet.empty() || packet[0] != 23) return PacketVerdict{};
    std::lock_guard lock(random->first);
    // The first field is the drop decision: with share 0.02 about one record in fifty is lost, in
    // the same pattern for the same order of sends.
    return PacketVerdict{std::uniform_real_distribution<double>(0, 1)(random->second) < share, 0};
  };
}

// connect fills local_ and remote_ in the order the channels are passed, so index i names the two
// ends of one channel; TearDown releases the channel handles before the pair.
class DataChannelPairTest : public ::testing::Test {
 protected:
  // The host offers with `labels` made before the offer; returns once the viewer (answerer) has
  // them all and both ends of each reported open.
  void connect(const std::vector<std::pair<std::string, DataChannelInit>>& channels, PacketHook host_hook = {},
               const PeerPair::Transit& transit = {}) {
    // Only the host (a, the offerer) gets the hook, so loss applies to what the host sends.
    pair_ = std::make_unique<PeerPair>(loopback_data_config(std::move(host_hook)), loopback_data_config());
    for (const auto& [label, init] : channels) {
      auto created = pair_->a->create_data_channel(label, init);
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DataChannel>>(created)) << std::get<RtcError>(created).text;
      local_.push_back(std::get<std::shared_ptr<DataChannel>>(created));
    }
    ASSERT_EQ(pair_->negotiate(transit), "");
    auto& events = pair_->b_events;
    // Matching by label below needs distinct labels: with a duplicate, the last one announced
    // would be taken for both.
    ASSERT_TRUE(events.wait([&] { return events.channels.size() == channels.size(); }));
    for (std::size_t i = 0; i < channels.size(); ++i) {
      std::shared_ptr<DataChannel> found;
      {
        std::lock_guard lock(events.mutex);
        for (auto& c : events.channels)
          if (c->label() == channels[i].first) found = c;
      }
      ASSERT_TRUE(found) << channels[i].first;
      remote_.push_back(found);
      // Opened must be each end's first event, so a test's sends never race the channel opening.
      ASSERT_TRUE(next_is<ChannelOpened>(*local_[i]));
      ASSERT_TRUE(next_is<ChannelOpened>(*remote_[i]));
    }
  }
  void TearDown() override {
    local_.clear();
    remote_.clear();
    pair_.reset();
  }

  std::unique_ptr<PeerPair> pair_;
  std::vector<std::shared_ptr<DataChannel>> local_, remote_;
};

// The third channel is unordered with max_retransmits 0, so a lost message is never sent again.
const std::vector<std::pair<std::string, DataChannelInit>> kHostChannels = {
    {"ctrl", {}},
    {"file", {}},
    {"input", {.ordered = false, .max_retransmits = 0}},
};

TEST_F(DataChannelPairTest, HostChannelsOpenOnTheAnsweringSideAndEchoBothKinds) {
  connect(kHostChannels);
  for (std::size_t i = 0; i < kHostChannels.size(); ++i) {
    SCOPED_TRACE(kHostChannels[i].first);
    const auto& want = kHostChannels[i].second;
    EXPECT_EQ(remote_[i]->init().ordered, want.ordered);
    EXPECT_EQ(remote_[i]->init().max_retransmits, want.max_retransmits);
    // The answerer is the DTLS client, so the offering host holds the odd streams.
    ASSERT_TRUE(local_[i]->stream_id());
    EXPECT_EQ(*local_[i]->stream_id() % 2, 1);
    EXPECT_EQ(remote_[i]->stream_id(), local_[i]->stream_id());

    // Sends return an error value that is empty on success: ASSERT_FALSE means sent, and
    // EXPECT_TRUE elsewhere means refused.
    ASSERT_FALSE(local_[i]->send_text("你好 " + kHostChannels[i].first));
    auto text = next_text(*remote_[i]);
    ASSERT_EQ(text, "你好 " + kHostChannels[i].first);
    ASSERT_FALSE(remote_[i]->send_text(*text));
    EXPECT_EQ(next_text(*local_[i]), text);
    // A 3000-byte binary message, seeded by the channel index, goes the other way so both
    // directions and both kinds are checked.
    auto bytes = pattern(3000, static_cast<unsigned>(i));
    ASSERT_FALSE(remote_[i]->send_binary(bytes));
    auto event = next(*local_[i]);
    ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event));
    EXPECT_EQ(std::get<BinaryMessage>(*event).data, bytes);
  }
}

TEST_F(DataChannelPairTest, OrderedMessagesArriveInOrderDespiteLoss) {
  // With 2% of the host's SCTP records dropped, reliable ordered delivery must still give all
  // 10000 messages in sequence, so retransmission has to fill every gap.
  connect({{"ctrl", {}}}, sctp_loss(0.02));
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(local_[0]->send_text("m" + std::to_string(i)));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(next_text(*remote_[0]), "m" + std::to_string(i));
}

TEST_F(DataChannelPairTest, UnreliableUnorderedMessagesArriveAtMostOnce) {
  // With 10% loss and no retransmits, some messages must be missing but none may arrive twice.
  connect({{"input", {.ordered = false, .max_retransmits = 0}}}, sctp_loss(0.1));
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(local_[0]->send_text(std::to_string(i)));
  std::vector<int> seen(kCount, 0);
  int received = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto event = next(*remote_[0], 500ms);
    if (!event) {
      // While the sender still has bytes buffered, a quiet half second is not the end; once its
      // buffer is empty, a further 3 s of silence ends the loop.
      if (local_[0]->buffered_amount() > 0) continue;
      event = next(*remote_[0], 3s);
      if (!event) break;
    }
    ASSERT_TRUE(std::holds_alternative<TextMessage>(*event));
    int n = std::stoi(std::get<TextMessage>(*event).text);
    ASSERT_TRUE(n >= 0 && n < kCount);
    EXPECT_EQ(++seen[static_cast<std::size_t>(n)], 1) << "message " << n << " arrived twice";
    ++received;
  }
  // More than 1000 of the 2000 must arrive, but fewer than all, which shows the loss really
  // reached the channel.
  EXPECT_GT(received, kCount / 2);
  EXPECT_LT(received, kCount);
}

// The channel exists before the offer, when the peer's limit is not known yet; the answer raises it
// from the 64 KiB default to the 256 KiB our peers announce.
TEST_F(DataChannelPairTest, LargestMessagesArriveIntactBothWays) {
  connect({{"file", {}}});
  // 262144 bytes is the 256 KiB limit itself; even seeds send from host to viewer and odd seeds
  // send back.
  constexpr std::size_t kLargest = 262144;
  for (unsigned seed = 0; seed < 4; ++seed) {
    auto data = pattern(kLargest, seed);
    DataChannel& from = seed % 2 ? *remote_[0] : *local_[0];
    DataChannel& to = seed % 2 ? *local_[0] : *remote_[0];
    ASSERT_FALSE(from.send_binary(data));
    auto event = next(to);
    ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event));
    EXPECT_EQ(std::get<BinaryMessage>(*event).data, data);
  }
  // One byte over the limit is refused.
  EXPECT_TRUE(local_[0]->send_binary(pattern(kLargest + 1, 9)));
}

// A peer announcing a smaller limit holds both directions of our sends to it.
TEST_F(DataChannelPairTest, ThePeersSmallerMessageLimitRefusesLargerSends) {
  // The transit callback rewrites the description in flight, so the limit is lowered to 65536
  // before the other end sees it.
  connect({{"file", {}}}, {}, [](Description& d) {
    constexpr std::string_view kAnnounced = "a=max-message-size:262144";
    auto at = d.sdp.find(kAnnounced);
    ASSERT_NE(at, std::string::npos);
    d.sdp.replace(at, kAnnounced.size(), "a=max-message-size:65536");
  });
  for (DataChannel* channel : {local_[0].get(), remote_[0].get()}) {
    // 65537 bytes is refused and 65536 is accepted, from each end in turn.
    EXPECT_TRUE(channel->send_binary(pattern(65537, 1)));
    ASSERT_FALSE(channel->send_binary(pattern(65536, 2)));
  }
  // The order is swapped because local's message arrives on remote and remote's arrives on local.
  for (DataChannel* channel : {remote_[0].get(), local_[0].get()}) {
    auto event = next(*channel);
    ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event));
    EXPECT_EQ(std::get<BinaryMessage>(*event).data, pattern(65536, 2));
  }
}

// The page's file sender: 16 KiB chunks, pause above 1 MiB buffered, resume at 256 KiB.
TEST_F(DataChannelPairTest, AFileSentUnderTheBufferedAmountRuleArrivesWithTheSameDigest) {
  connect({{"file", {}}});
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  // 64 MiB in 16 KiB chunks is 4096 sends, with 200 s allowed.
  auto t = transfer_file(*local_[0], *remote_[0], kTotal, kChunk, 200s);
  EXPECT_FALSE(t.failed);
  EXPECT_EQ(t.received, kTotal);
  EXPECT_EQ(t.received_digest, t.sent_digest);
  // The peak may pass the pause threshold by at most one chunk, the one written just before the
  // sender paused.
  EXPECT_LE(t.peak_buffered, kPauseAbove + kChunk);
}

TEST_F(DataChannelPairTest, ClosingOneConnectionClosesEveryChannelOnTheOther) {
  connect(kHostChannels);
  // Closing a must give each remote channel ChannelClosed then ChannelEnd, after which its sends
  // are refused.
  pair_->a->close();
  for (auto& channel : remote_) {
    SCOPED_TRACE(channel->label());
    EXPECT_TRUE(next_is<ChannelClosed>(*channel, 5s));
    EXPECT_TRUE(next_is<ChannelEnd>(*channel, 5s));
    EXPECT_TRUE(channel->send_text("late"));
  }
  for (auto& channel : local_) EXPECT_EQ(channel->state(), DataChannelState::closed);
}

TEST(PeerConnectionData, ChannelsNeedDataChannelsInTheConfiguration) {
  PeerPair pair(loopback_config(), loopback_config());
  // The configuration has no data channels, so creating one returns an RtcError instead of a
  // channel.
  EXPECT_TRUE(std::holds_alternative<RtcError>(pair.a->create_data_channel("ctrl")));
}

// The answerer took no data section: channels made before the offer end instead of waiting forever.
TEST(PeerConnectionData, ChannelsEndWhenThePeerRefusesDataChannels) {
  // Only the answerer's configuration lacks data channels, so it takes no data section in its
  // answer.
  PeerPair pair(loopback_data_config(), loopback_config());
  auto created = pair.a->create_data_channel("ctrl");
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DataChannel>>(created));
  auto channel = std::get<std::shared_ptr<DataChannel>>(created);
  ASSERT_EQ(pair.negotiate(), "");
  EXPECT_TRUE(next_is<ChannelClosed>(*channel, 5s));
  EXPECT_TRUE(next_is<ChannelEnd>(*channel, 5s));
}

}  // namespace
}  // namespace molvex_platform::webrtc
