// A file and keys on one association over a narrow link: the file channel (below normal priority)
// is kept full by its sender, as the native viewer keeps it, while keys go on ctrl. Each way the
// link has a bottleneck with a 100 ms drop-tail queue and a one-way delay, as the link bench has.
// Keys must reach the host within the link's own delay, its queue and a little more, whatever the
// file has waiting; the file still takes most of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/platform/webrtc/sctp/sctp_pair.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Link {
  const char* name;
  std::uint64_t rate_bps;
  std::chrono::milliseconds delay;
  std::size_t piece;  // bytes per file message
};

class KeysDuringTransferTest : public SctpPairTest, public ::testing::WithParamInterface<Link> {
 protected:
  void SetUp() override {
    const Link& link = GetParam();
    for (int side : {0, 1}) pipe.set_shape(side, LinkShape{link.rate_bps, link.delay, 100ms});
    SctpConfig config;
    config.remote_max_message_size = 262144;  // what both ends announce
    make(config, config);
    DataChannelInit bulk;
    bulk.priority = kPriorityBelowNormal;
    DataChannelInit unreliable;
    unreliable.ordered = false;
    unreliable.max_retransmits = 0;
    host_ctrl_ = host.create("ctrl");
    host_file_ = host.create("file", bulk);
    host_input_ = host.create("input", unreliable);
    start();
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(viewer.remote(i)) << i;
    viewer_ctrl_ = viewer.remote(0);
    viewer_file_ = viewer.remote(1);
    for (auto* c : {&host_ctrl_, &host_file_, &host_input_, &viewer_ctrl_, &viewer_file_})
      ASSERT_TRUE(next_is<ChannelOpened>(**c));
    ASSERT_EQ(viewer_file_->label(), "file");
    ASSERT_EQ(viewer_file_->init().priority, kPriorityBelowNormal);
  }

  std::shared_ptr<DataChannel> host_ctrl_, host_file_, host_input_, viewer_ctrl_, viewer_file_;
};

TEST_P(KeysDuringTransferTest, KeysReachTheHostWithinTheLinksOwnQueueWhileAFileFillsIt) {
  const Link& link = GetParam();
  constexpr std::size_t kChannelQueue = 8 * 1024 * 1024;  // what the native viewer keeps queued
  constexpr auto kWarmup = 1500ms;                        // the file fills whatever it may first
  constexpr int kKeys = 20;
  constexpr auto kKeyEvery = 100ms;

  std::atomic<bool> stop{false};
  std::atomic<bool> corrupt{false};
  std::thread file_sender([&] {
    for (unsigned i = 0; !stop.load(); ++i) {
      while (viewer_file_->buffered_amount() > kChannelQueue && !stop.load()) std::this_thread::sleep_for(2ms);
      if (viewer_file_->send_binary(pattern(link.piece, i))) return;
    }
  });
  std::thread file_reader([&] {
    for (unsigned i = 0; !stop.load();) {
      auto event = host_file_->wait_next_event(100ms);
      if (!event) continue;
      if (!std::holds_alternative<BinaryMessage>(*event)) return;
      ++i;
      const auto& data = std::get<BinaryMessage>(*event).data;
      if (data != pattern(link.piece, i - 1)) corrupt = true;
    }
  });

  std::this_thread::sleep_for(kWarmup);
  const LinkCounters link_before = pipe.counters(1);
  const auto measured_from = Clock::now();
  std::vector<Clock::time_point> sent(kKeys);
  std::vector<std::chrono::milliseconds> took;
  std::thread key_reader([&] {
    while (took.size() < static_cast<std::size_t>(kKeys)) {
      auto text = next_text(*host_ctrl_, 10s);
      if (!text) return;
      const int index = std::stoi(text->substr(text->find(':') + 1));
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent[index]));
    }
  });
  for (int i = 0; i < kKeys; ++i) {
    sent[i] = Clock::now();
    if (auto error = viewer_ctrl_->send_text("kd:" + std::to_string(i))) {
      ADD_FAILURE() << *error;
      break;
    }
    std::this_thread::sleep_for(kKeyEvery);
  }
  key_reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - measured_from).count();
  // What the viewer put on the link meanwhile: the file, with the keys and a few SACKs beside it.
  // (A count of file messages would step by whole messages of up to a second each.)
  const LinkCounters link_after = pipe.counters(1);
  const double link_use = static_cast<double>(link_after.bytes - link_before.bytes) * 8 / seconds;
  stop = true;
  file_sender.join();
  file_reader.join();

  ASSERT_EQ(took.size(), static_cast<std::size_t>(kKeys)) << "keys lost";
  std::sort(took.begin(), took.end());
  const auto median = took[took.size() / 2], worst = took.back();
  RecordProperty("key_median_ms", static_cast<int>(median.count()));
  RecordProperty("key_max_ms", static_cast<int>(worst.count()));
  RecordProperty("link_kbit_s", static_cast<int>(link_use / 1000));
  RecordProperty("drops", static_cast<int>(link_after.dropped - link_before.dropped));
  // A key goes one way in the delay, at most the bottleneck's whole queue and the rest of the file
  // message SCTP has begun, with slack for a busy machine; none takes more than a second beyond
  // that message. Before, a key waited behind the file's queue in front of SCTP whenever a large
  // file message found no room: seconds.
  const auto rest_of_message = std::chrono::milliseconds(link.piece * 8 * 1000 / link.rate_bps);
  EXPECT_LE(median, link.delay + 100ms + rest_of_message + 200ms) << "max " << worst.count() << " ms";
  EXPECT_LE(worst, 1000ms + rest_of_message) << "median " << median.count() << " ms";
  // The short queue still keeps the link busy (most of it: a busy machine takes its share).
  EXPECT_GE(link_use, 0.6 * static_cast<double>(link.rate_bps)) << "keys median " << median.count() << " ms";
  EXPECT_FALSE(corrupt.load());
}

// The native viewer's file messages (16 KiB) on both links of the bench, and messages of the
// largest size a peer may send.
INSTANTIATE_TEST_SUITE_P(NarrowLinks, KeysDuringTransferTest,
                         ::testing::Values(Link{"5m20", 5000000, 20ms, 16 * 1024}, Link{"2m40", 2000000, 40ms, 16 * 1024},
                                           Link{"5m20large", 5000000, 20ms, 256 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molvex_platform::webrtc::testing
