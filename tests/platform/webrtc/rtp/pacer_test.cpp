// One rate for everything a stream sends: media waits for the debt that repair packets and resends
// ran up, resends wait while the debt is large, and no window of the wire carries more than the rate
// and a small burst.
#include "platform/webrtc/rtp/send_budget.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace rtp = molvex_platform::webrtc::rtp;

namespace {

// A sender as the host runs one: each media packet after the wait the budget asks for; FlexFEC's
// two repair packets after every five; a NACK now and then asking for a burst of resends. Returns
// the wire: (instant, bytes) of every packet that left.
std::vector<std::pair<std::int64_t, std::size_t>> run(rtp::SendBudget& budget, std::int64_t until_us,
                                                       bool with_repair, bool with_resends) {
  std::vector<std::pair<std::int64_t, std::size_t>> wire;
  std::mt19937 rng(3);
  std::int64_t now = 0;
  int media = 0;
  const std::size_t full = rtp::wire_bytes(1200);
  while (now < until_us) {
    now += budget.delay_us(now);
    budget.charge(full, rtp::SentKind::media, now);
    wire.emplace_back(now, full);
    if (with_repair && ++media % 5 == 0) {
      for (int i = 0; i < 2; ++i) {
        budget.charge(full, rtp::SentKind::repair, now);
        wire.emplace_back(now, full);
      }
    }
    if (with_resends && rng() % 20 == 0) {
      for (int i = 0; i < 30; ++i) {  // a NACK naming thirty packets
        if (!budget.allows_resend(full, now)) continue;
        budget.charge(full, rtp::SentKind::resend, now);
        wire.emplace_back(now, full);
      }
    }
    now += 50;  // the sender's own work between packets
  }
  return wire;
}

// The most bytes any window of `window_us` carried.
std::size_t busiest(const std::vector<std::pair<std::int64_t, std::size_t>>& wire, std::int64_t window_us) {
  std::size_t best = 0, sum = 0;
  std::deque<std::pair<std::int64_t, std::size_t>> in;
  for (const auto& p : wire) {
    in.push_back(p);
    sum += p.second;
    while (in.front().first <= p.first - window_us) {
      sum -= in.front().second;
      in.pop_front();
    }
    best = std::max(best, sum);
  }
  return best;
}

TEST(SendBudget, MediaRepairAndResendsTogetherNeverOutrunTheRate) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    bool repair, resends;
  };
  const Case cases[] = {{"media", 5'000'000, false, false},
                        {"media and repair", 5'000'000, true, false},
                        {"media, repair and resends", 5'000'000, true, true},
                        {"narrow, everything", 1'000'000, true, true},
                        {"wide, everything", 20'000'000, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::SendBudget budget;
    budget.set_rate(c.rate);
    auto wire = run(budget, 3'000'000, c.repair, c.resends);
    const double bytes_per_s = c.rate / 8.0;
    // Over the whole run: the rate, within a packet or two.
    std::size_t total = 0;
    for (const auto& p : wire) total += p.second;
    // (what the bucket held at the start, and the debt left at the end, at most a resend's).
    const double burst = std::max(bytes_per_s * rtp::SendBudget::kBurstSeconds, rtp::SendBudget::kMinBurstBytes);
    const double debt = std::max(bytes_per_s * rtp::SendBudget::kResendDebtSeconds, rtp::SendBudget::kMinBurstBytes);
    EXPECT_LE(double(total), bytes_per_s * 3.0 + burst + debt + 3 * 1300.0);
    EXPECT_GE(double(total), bytes_per_s * 3.0 * 0.9);
    // In any 100 ms: the rate, plus the bucket's burst and at most the resend debt on top.
    const double allowance = burst + debt + 3 * 1300.0;
    EXPECT_LE(double(busiest(wire, 100'000)), bytes_per_s * 0.1 + allowance);
    auto totals = budget.totals();
    EXPECT_GT(totals.media_packets, 0u);
    EXPECT_EQ(totals.repair_packets > 0, c.repair);
    EXPECT_EQ(totals.resend_packets > 0, c.resends);
    if (c.resends && c.rate <= 5'000'000) {
      EXPECT_GT(totals.resends_held, 0u);  // a burst of thirty is more than the debt allows at once
    }
  }
}

TEST(SendBudget, AResendWaitsWhileTheDebtIsLargeAndGoesOnceItIsPaid) {
  rtp::SendBudget budget;
  budget.set_rate(1'000'000);  // 125 000 bytes a second
  budget.delay_us(0);
  budget.charge(10'000, rtp::SentKind::media, 0);  // a frame all at once: 80 ms of debt
  EXPECT_NEAR(double(budget.delay_us(0)), 80'000.0, 100.0);
  EXPECT_FALSE(budget.allows_resend(1238, 0));
  EXPECT_EQ(budget.totals().resends_held, 1u);
  // A resend may leave 2 600 bytes of debt behind it (20 ms, at least two packets): 70 ms later
  // the debt is 1 250 bytes.
  EXPECT_FALSE(budget.allows_resend(1238, 60'000));
  EXPECT_TRUE(budget.allows_resend(1238, 70'000));
  EXPECT_EQ(budget.delay_us(80'000), 0);
}

TEST(SendBudget, WithoutARateNothingWaits) {
  rtp::SendBudget budget;
  budget.charge(1'000'000, rtp::SentKind::media, 0);
  EXPECT_EQ(budget.delay_us(0), 0);
  EXPECT_TRUE(budget.allows_resend(1238, 0));
  EXPECT_EQ(budget.totals().media_bytes, 1'000'000u);
  // An idle stream saves up no more than its small burst.
  budget.set_rate(8'000'000);
  budget.delay_us(0);
  budget.delay_us(10'000'000);
  EXPECT_LE(budget.tokens_for_test(), std::max(1e6 * rtp::SendBudget::kBurstSeconds, rtp::SendBudget::kMinBurstBytes));
}

}  // namespace
