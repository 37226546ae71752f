#include "platform/webrtc/impl/receive_statistics.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace molvex_platform::webrtc {
namespace {

TEST(ReceiveStatistics, LossAndExtendedSequence) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::int64_t lost;
    std::uint32_t extended_highest;
  } cases[] = {
      {"in order", {10, 11, 12, 13}, 0, 13},
      {"one gap", {10, 11, 13, 14}, 1, 14},
      {"late packet fills the gap", {10, 12, 11, 13}, 0, 13},
      {"wrap counts a cycle", {65534, 65535, 0, 1}, 0, 65536 + 1},
      {"gap across the wrap", {65534, 1}, 2, 65536 + 1},
      // A duplicate counts as received, so loss can go negative, as RFC 3550 A.3 allows.
      {"duplicate", {10, 11, 11, 12}, -1, 12},
      {"old packet from before the start moves nothing", {100, 101, 50}, -1, 101},
  };
  for (const auto& c : cases) {
    ReceiveStatistics stats(90000);
    std::uint64_t t = 1000;
    for (auto s : c.seqs) stats.on_packet(s, 0, t += 10);
    EXPECT_EQ(stats.cumulative_lost(), c.lost) << c.name;
    EXPECT_EQ(stats.extended_highest(), c.extended_highest) << c.name;
  }
}

TEST(ReceiveStatistics, FractionLostIsPerIntervalAndJitterFollowsArrivalSpread) {
  ReceiveStatistics stats(90000);
  // 10 packets 33 ms apart in RTP time; every other one arrives 10 ms late.
  for (std::uint16_t i = 0; i < 10; ++i) stats.on_packet(i, i * 2970u, 1000 + i * 33 + (i % 2) * 10);
  auto first = stats.make_block(7, 2000);
  EXPECT_EQ(first.fraction_lost, 0);
  EXPECT_GT(first.jitter, 100u);  // about 900 RTP units of alternating delay, smoothed by 1/16
  for (std::uint16_t i = 10; i < 20; i += 2) stats.on_packet(i, i * 2970u, 2000 + i * 33);  // half lost
  auto second = stats.make_block(7, 3000);
  EXPECT_EQ(second.fraction_lost, 4 * 256 / 9);  // 10..18 expected, 4 of those 9 lost
  EXPECT_EQ(second.last_sr, 0u);
  stats.on_sender_report(0x0000123456780000ull, 3000);
  auto third = stats.make_block(7, 3500);
  EXPECT_EQ(third.last_sr, 0x12345678u);
  EXPECT_EQ(third.delay_since_last_sr, 65536u / 2);
}

}  // namespace
}  // namespace molvex_platform::webrtc
