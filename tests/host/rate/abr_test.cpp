// The adaptive bitrate as tables of steps, the send limit, the loss reading and the messages.
#include "host/rate/abr.hpp"

#include <gtest/gtest.h>

#include "host/rate/abr_step.hpp"

namespace molvex_host {
namespace {

TEST(Abr, FloorTable) {
  EXPECT_EQ(abr_floor(12000000), 1200000u);
  EXPECT_EQ(abr_floor(2000000), 300000u);
  EXPECT_EQ(abr_floor(1000000), 300000u);
  EXPECT_EQ(abr_floor(200000), 200000u);
}

TEST(Abr, CongestionDownThenRandomRestoresTheRate) {
  AbrState s = abr_reset(5000000);
  std::uint32_t r = 5000000;
  std::uint64_t now = 1000000;
  auto step = abr_decide(s, r, 0.08, 50, now);
  EXPECT_EQ(step.action, AbrAction::down);
  EXPECT_EQ(r, 3500000u);
  ASSERT_TRUE(s.last_down);
  EXPECT_EQ(s.last_down->first, 5000000u);
  EXPECT_DOUBLE_EQ(s.last_down->second, 0.08);
  step = abr_decide(s, r, 0.06, 50, now + 2000);  // 0.06 >= 0.7 * 0.08
  EXPECT_EQ(step.action, AbrAction::random);
  EXPECT_TRUE(step.changed);
  EXPECT_EQ(r, 5000000u);
  EXPECT_TRUE(s.random_mode);
  EXPECT_FALSE(s.last_down);
  // Random mode tolerates 10 % loss without inflation; after 10 s good it climbs (at the ceiling:
  // nothing to climb, a hold).
  step = abr_decide(s, r, 0.10, 50, now + 4000);
  EXPECT_EQ(step.action, AbrAction::hold);
  EXPECT_EQ(r, 5000000u);
}

TEST(Abr, HeavyLossWalksDownToTheFloorThenHolds) {
  AbrState s = abr_reset(2000000);
  std::uint32_t r = 2000000;
  std::uint64_t now = 0;
  std::vector<std::uint32_t> rates;
  for (int i = 0; i < 10; ++i) {
    auto step = abr_decide(s, r, 0.30, 50, now += 2000);
    rates.push_back(r);
    if (r == 300000u) {
      EXPECT_EQ(abr_decide(s, r, 0.30, 50, now += 2000).action, AbrAction::hold);
      break;
    }
    EXPECT_EQ(step.action, AbrAction::down);
  }
  EXPECT_EQ(rates.front(), 1400000u);
  EXPECT_EQ(rates[1], 980000u);
  EXPECT_EQ(rates[2], 686000u);
  EXPECT_EQ(rates.back(), 300000u);
}

TEST(Abr, CleanStepsClimbAfterTenSecondsByATenthOfTheCeiling) {
  AbrState s = abr_reset(10000000);
  std::uint32_t r = 5000000;
  std::uint64_t t = 100000;
  EXPECT_EQ(abr_decide(s, r, 0.0, 40, t).action, AbrAction::hold);  // good_since = t
  EXPECT_EQ(abr_decide(s, r, 0.0, 40, t + 8000).action, AbrAction::hold);
  auto up = abr_decide(s, r, 0.0, 40, t + 10000);
  EXPECT_EQ(up.action, AbrAction::up);
  EXPECT_EQ(r, 6000000u);
  abr_decide(s, r, 0.0, 40, t + 12000);
  EXPECT_EQ(r, 7000000u);
  // Moderate loss without random mode: a hold that resets the good run.
  EXPECT_EQ(abr_decide(s, r, 0.03, 40, t + 14000).action, AbrAction::hold);
  EXPECT_FALSE(s.good_since);
  // Unknown loss changes nothing.
  auto before = r;
  EXPECT_FALSE(abr_decide(s, r, std::nullopt, 40, t + 16000).changed);
  EXPECT_EQ(r, before);
}

TEST(Abr, InflatedRoundTripTime) {
  AbrState s = abr_reset(5000000);
  std::uint32_t r = 5000000;
  abr_decide(s, r, 0.0, 80, 1000);
  // 130 ms over a minimum of 80: inflated (threshold 110): congestion Down without last_down.
  abr_decide(s, r, 0.08, 130, 3000);
  EXPECT_EQ(r, 3500000u);
  EXPECT_FALSE(s.last_down);
  AbrState t = abr_reset(5000000);
  std::uint32_t tr = 5000000;
  abr_decide(t, tr, 0.0, 80, 1000);
  abr_decide(t, tr, 0.08, 100, 3000);  // not inflated: remembered
  EXPECT_TRUE(t.last_down);
}

// Without transport-wide feedback the reports alone decide: a round trip well above its least is a
// queue that has filled, and lowers the rate without any loss, or with a little that used to hold
// it, until the round trip comes back.
TEST(Abr, ARoundTripWellAboveItsLeastLowersTheRateWithoutLoss) {
  for (double loss : {0.0, 0.005, 0.03}) {
    SCOPED_TRACE(loss);
    AbrState s = abr_reset(5000000);
    std::uint32_t r = 5000000;
    std::uint64_t now = 1000;
    abr_decide(s, r, 0.0, 60, now);
    auto step = abr_decide(s, r, loss, 134, now += 2000);  // 134 ms over 60: inflated (threshold 90)
    EXPECT_EQ(step.action, AbrAction::down);
    EXPECT_TRUE(step.changed);
    EXPECT_EQ(r, 3500000u);
    step = abr_decide(s, r, loss, 134, now += 2000);
    EXPECT_EQ(r, 2450000u);
    // The round trip is back: the rate holds, then climbs after ten clean seconds.
    step = abr_decide(s, r, 0.0, 62, now += 2000);
    EXPECT_EQ(step.action, AbrAction::hold);
    EXPECT_EQ(r, 2450000u);
  }
}

// The send rate's target as the session announces it: moves of more than 5 % and the return to the
// ceiling are announced, smaller ones are not; the repair stream coming on is a Random step.
TEST(Abr, FollowingTheSendRate) {
  AbrState s = abr_reset(12000000);
  auto step = abr_follow(s, 4000000, false, 1000);
  EXPECT_EQ(step.action, AbrAction::down);
  EXPECT_TRUE(step.changed);
  EXPECT_EQ(s.announced, 4000000u);
  step = abr_follow(s, 4150000, false, 3000);  // under 5 %: nothing
  EXPECT_FALSE(step.changed);
  EXPECT_EQ(s.announced, 4000000u);
  step = abr_follow(s, 4150000, true, 5000);
  EXPECT_EQ(step.action, AbrAction::random);
  EXPECT_TRUE(step.changed);
  EXPECT_TRUE(s.random_mode);
  step = abr_follow(s, 11800000, true, 7000);
  EXPECT_EQ(step.action, AbrAction::up);
  step = abr_follow(s, 20000000, false, 9000);  // beyond the ceiling: the ceiling
  EXPECT_EQ(step.action, AbrAction::up);
  EXPECT_EQ(s.announced, 12000000u);
  EXPECT_FALSE(s.random_mode);
  EXPECT_FALSE(abr_follow(s, 12000000, false, 11000).changed);
}

TEST(Abr, KeyframeStorm) {
  AbrState s = abr_reset(5000000);
  std::uint32_t streak = 0;
  s.good_since = 1;
  EXPECT_FALSE(abr_storm_check(s, streak, 3));
  EXPECT_FALSE(abr_storm_check(s, streak, 2));  // three then two: no storm
  EXPECT_FALSE(abr_storm_check(s, streak, 3));
  EXPECT_TRUE(abr_storm_check(s, streak, 4));
  EXPECT_FALSE(s.good_since);
  EXPECT_EQ(streak, 0u);
}

TEST(Abr, LossSinceThePreviousReading) {
  std::optional<std::pair<std::uint64_t, std::int64_t>> prev;
  EXPECT_FALSE(loss_since(prev, 100, 0));
  EXPECT_FALSE(loss_since(prev, 119, 1));  // 19 packets: unknown
  auto l = loss_since(prev, 219, 11);
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(*l, 0.1);
  EXPECT_DOUBLE_EQ(*loss_since(prev, 239, 5), 0.0);  // lost went down: 0
}

TEST(Abr, MessagesAndTexts) {
  AbrState s = abr_reset(12000000);
  s.announced = 5000000;
  EXPECT_EQ(abr_message(s, 0.023456, 45).dump(),
            R"({"t":"abr","auto":true,"bitrate":5000000,"ceiling":12000000,"loss":0.023,"rtt":45})");
  AbrState full = abr_reset(5000000);
  EXPECT_EQ(abr_message(full, std::nullopt, std::nullopt).dump(),
            R"({"t":"abr","auto":false,"bitrate":5000000,"ceiling":5000000,"loss":null,"rtt":null})");
  EXPECT_EQ(format_bitrate(0), "0 Kbps");
  EXPECT_EQ(format_bitrate(300000), "300 Kbps");
  EXPECT_EQ(format_bitrate(999499), "999 Kbps");
  EXPECT_EQ(format_bitrate(2000000), "2.0 Mbps");
  EXPECT_EQ(format_bitrate(3500000), "3.5 Mbps");
  EXPECT_EQ(format_bitrate(12000000), "12 Mbps");
  EXPECT_DOUBLE_EQ(round1(29.96), 30.0);
  EXPECT_EQ(nlohmann::ordered_json(round1(29.96)).dump(), "30.0");
}

TEST(Abr, StatsReadingTakesTheVideoEntries) {
  molvex_platform::webrtc::StatsReport report;
  report.entries.push_back({{"type", "outbound-rtp"}, {"kind", "video"}, {"packetsSent", 500}});
  EXPECT_FALSE(read_video_stats(report));
  report.entries.push_back({{"type", "remote-inbound-rtp"}, {"kind", "video"}, {"packetsLost", 7},
                            {"roundTripTime", 0.0425}});
  auto r = read_video_stats(report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 500u);
  EXPECT_EQ(r->lost, 7);
  EXPECT_EQ(r->rtt_ms, 43u);
}

}  // namespace
}  // namespace molvex_host
