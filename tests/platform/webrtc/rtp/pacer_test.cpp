// The pacer: one rate for everything a stream sends (media waits for the debt that repair packets
// and resends ran up, resends wait while the debt is large, and no window of the wire carries more
// than the rate and a small burst), padding only while probing with nothing owed, and resends that
// take media's place rather than add to it, the more so while a queue stands.
#include "platform/webrtc/rtp/pacer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace rtp = molvex_platform::webrtc::rtp;

namespace {

// A sender as the host runs one: each media packet after the wait the budget asks for; FlexFEC's
// two repair packets after every five; a NACK now and then asking for a burst of resends. Returns
// the wire: (instant, bytes) of every packet that left.
std::vector<std::pair<std::int64_t, std::size_t>> run(rtp::Pacer& budget, std::int64_t until_us,
                                                       bool with_repair, bool with_resends) {
  std::vector<std::pair<std::int64_t, std::size_t>> wire;
  std::mt19937 rng(3);
  std::int64_t now = 0;
  int media = 0;
  const std::size_t full = rtp::wire_bytes(1200);
  while (now < until_us) {
    now += budget.media_wait_us(now);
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

TEST(Pacer, MediaRepairAndResendsTogetherNeverOutrunTheRate) {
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
    rtp::Pacer budget;
    budget.set_rate(c.rate);
    auto wire = run(budget, 3'000'000, c.repair, c.resends);
    const double bytes_per_s = c.rate / 8.0;
    // Over the whole run: the rate, within a packet or two.
    std::size_t total = 0;
    for (const auto& p : wire) total += p.second;
    // (what the bucket held at the start, and the debt left at the end, at most a resend's).
    const double burst = std::max(bytes_per_s * rtp::SendBudget::kBurstSeconds, rtp::SendBudget::kMinBurstBytes);
    const double debt = std::max(bytes_per_s * rtp::Pacer::kResendDebtSeconds, rtp::SendBudget::kMinBurstBytes);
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

TEST(Pacer, AResendWaitsWhileTheDebtIsLargeAndGoesOnceItIsPaid) {
  rtp::Pacer budget;
  budget.set_rate(1'000'000);  // 125 000 bytes a second
  budget.media_wait_us(0);
  budget.charge(10'000, rtp::SentKind::media, 0);  // a frame all at once: 80 ms of debt
  EXPECT_NEAR(double(budget.media_wait_us(0)), 80'000.0, 100.0);
  EXPECT_FALSE(budget.allows_resend(1238, 0));
  EXPECT_EQ(budget.totals().resends_held, 1u);
  // A resend may leave 2 600 bytes of debt behind it (20 ms, at least two packets): 70 ms later
  // the debt is 1 250 bytes.
  EXPECT_FALSE(budget.allows_resend(1238, 60'000));
  EXPECT_TRUE(budget.allows_resend(1238, 70'000));
  EXPECT_EQ(budget.media_wait_us(80'000), 0);
}

TEST(Pacer, WithoutARateNothingWaits) {
  rtp::Pacer budget;
  budget.charge(1'000'000, rtp::SentKind::media, 0);
  EXPECT_EQ(budget.media_wait_us(0), 0);
  EXPECT_TRUE(budget.allows_resend(1238, 0));
  EXPECT_EQ(budget.totals().media_bytes, 1'000'000u);
  // An idle stream saves up no more than its small burst.
  budget.set_rate(8'000'000);
  budget.media_wait_us(0);
  budget.media_wait_us(10'000'000);
  EXPECT_LE(budget.tokens_for_test(), std::max(1e6 * rtp::SendBudget::kBurstSeconds, rtp::SendBudget::kMinBurstBytes));
}

// The pacer's decisions as a table: at 4 Mbit/s (500 bytes a millisecond, a burst of 2 600 bytes,
// 20 ms of resend debt = 10 000 bytes), after `sent` bytes left at 0, at `at_us`: how long media
// waits, whether padding may go, whether a 1 238-byte resend may go; with and without a probe, with
// and without a standing queue.
TEST(Pacer, DecisionsAsATable) {
  struct Row {
    const char* name;
    std::size_t sent;
    std::int64_t at_us;
    bool probe, standing;
    std::int64_t wait_us;
    bool padding, resend;
  };
  const Row rows[] = {
      {"idle, no probe", 0, 1000, false, false, 0, false, true},
      {"idle, probing", 0, 1000, true, false, 0, true, true},
      {"probing, but a queue stands: no padding", 0, 1000, true, true, 0, false, true},
      {"a packet owed: media waits, no padding", 1250, 0, true, false, 2500, false, true},
      {"owed, paid back", 1250, 2500, true, false, 0, true, true},
      {"10 ms owed: a resend still goes", 5000, 0, false, false, 10'000, false, true},
      {"10 ms owed, a queue stands: the resend waits", 5000, 0, false, true, 10'000, false, false},
      {"2 ms owed, a queue stands: within the burst", 1000, 0, false, true, 2000, false, true},
      {"20 ms owed: the resend waits", 10'000, 0, false, false, 20'000, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rtp::Pacer pacer;
    pacer.set_rate(4'000'000);
    pacer.set_probe(r.probe);
    pacer.set_queue_standing(r.standing);
    pacer.media_wait_us(0);
    if (r.sent) pacer.charge(r.sent, rtp::SentKind::media, 0);
    EXPECT_NEAR(double(pacer.media_wait_us(r.at_us)), double(r.wait_us), 10.0);
    EXPECT_EQ(pacer.padding_due(r.at_us), r.padding);
    EXPECT_EQ(pacer.allows_resend(1238, r.at_us), r.resend);
  }
}

}  // namespace
