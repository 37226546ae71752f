// The send rate's split of what the path carries: resends and repair packets are paid out of the
// estimate before the encoder gets its share, the pacing stays just above the estimate, and the
// repair stream comes on only for loss without a queue.
#include "host/rate/send_rate.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace molvex_host {
namespace {

namespace rtp = molvex_platform::webrtc::rtp;

struct Sinks {
  std::shared_ptr<rtp::Pacer> budget = std::make_shared<rtp::Pacer>();
  std::vector<std::uint32_t> targets;
  std::vector<std::optional<FecParams>> fec;
  SendRateSinks make() {
    SendRateSinks s;
    s.pacer = budget;
    s.target = [this](std::uint32_t t) { targets.push_back(t); };
    s.fec = [this](std::optional<FecParams> f) { fec.push_back(f); };
    return s;
  }
};

// A second of feedback, ten batches: packets of 1200 bytes at `bps`, `loss` of them lost at
// random, each delayed by `queue_ms` more than the path's own 20 ms.
std::int64_t feed(SendRate& rate, std::int64_t from_us, double bps, double loss, double queue_ms, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  const double gap_us = 1200 * 8 / bps * 1e6;
  double send = double(from_us);
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<PacketResult> results;
    const double end = double(from_us) + (batch + 1) * 100'000.0;
    for (; send < end; send += gap_us) {
      PacketResult r;
      r.send_us = std::int64_t(send);
      r.wire_bytes = 1200;
      if (u(rng) >= loss) r.arrival_us = std::int64_t(send + 20'000 + queue_ms * 1000);
      results.push_back(r);
    }
    rate.on_feedback(results, std::int64_t(end) + 40'000);
  }
  return from_us + 1'000'000;
}

TEST(SendRate, ResendsAndRepairArePaidOutOfTheEstimateBeforeTheEncodersShare) {
  struct Case {
    std::uint32_t estimate;
    double resend_bps;
    std::optional<FecParams> fec;
  };
  const Case cases[] = {{5'000'000, 0, std::nullopt},          {5'000'000, 400'000, std::nullopt},
                        {5'000'000, 0, FecParams{10, 1}},       {5'000'000, 300'000, FecParams{5, 1}},
                        {2'000'000, 200'000, FecParams{5, 2}},  {20'000'000, 1'000'000, FecParams{5, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.estimate << " resends " << c.resend_bps << " fec "
                                    << (c.fec ? c.fec->repair_packets : 0) << "/" << (c.fec ? c.fec->media_packets : 0));
    const std::uint32_t target = SendRate::target_of(c.estimate, c.resend_bps, c.fec, 100'000'000);
    // What that target puts on the wire, its repair and its packets' headers included, plus the
    // resends: within the estimate, and close to it.
    const double media_wire = double(target) / SendRate::kPayloadShare;
    const double repair_wire =
        c.fec ? media_wire * double(c.fec->repair_packets) / double(c.fec->media_packets) : 0.0;
    const double wire = media_wire + repair_wire + c.resend_bps;
    EXPECT_LE(wire, double(c.estimate) + 2);
    EXPECT_GE(wire, 0.99 * double(c.estimate));
    EXPECT_LE(SendRate::wire_of(target, c.fec), std::uint32_t(double(c.estimate) - c.resend_bps) + 2);
  }
  // Never above the preset's ceiling, whatever the path carries.
  EXPECT_EQ(SendRate::target_of(50'000'000, 0, std::nullopt, 12'000'000), 12'000'000u);
}

TEST(SendRate, StartsModestlyPacesJustAboveTheEstimateAndCountsTheResendsThatLeft) {
  Sinks sinks;
  SendRate rate(12'000'000, FecParams{5, 2}, sinks.make(), 0);
  // Before anything is known: a modest start, not the ceiling; the repair stream off.
  ASSERT_EQ(sinks.targets.size(), 1u);
  EXPECT_LT(sinks.targets.back(), 2'000'000u);
  ASSERT_EQ(sinks.fec.size(), 1u);
  EXPECT_FALSE(sinks.fec.back());
  auto snap = rate.snapshot();
  EXPECT_EQ(sinks.budget->rate(), std::uint32_t(snap.estimate * SendRate::kPacingFactor));
  EXPECT_LE(sinks.budget->rate(), std::uint32_t(1.25 * snap.estimate));

  // A second in which resends took 1 Mbit/s: the encoder's share shrinks by as much.
  std::mt19937 rng(1);
  rate.set_target(4'000'000, 0);  // a known estimate, without the fast start
  const auto before = rate.snapshot();
  for (int i = 0; i < 10; ++i) sinks.budget->charge(12'500, rtp::SentKind::resend, i * 100'000);
  rate.republish(1'000'000);
  const auto after = rate.snapshot();
  EXPECT_GT(after.resend_bps, 400'000u);
  EXPECT_LT(after.target, before.target);
  EXPECT_NEAR(double(before.target - after.target), after.resend_bps * SendRate::kPayloadShare, 2000);
  EXPECT_EQ(after.estimate, before.estimate);
}

TEST(SendRate, RepairComesOnForLossWithoutAQueueAndStaysOffForLossFromAFullOne) {
  {
    Sinks sinks;
    SendRate rate(5'000'000, FecParams{5, 2}, sinks.make(), 0);
    rate.set_target(4'000'000, 0);
    std::mt19937 rng(2);
    std::int64_t t = 0;
    for (int s = 0; s < 3; ++s) t = feed(rate, t, 4e6, 0.02, 0, rng);
    auto snap = rate.snapshot();
    ASSERT_TRUE(snap.fec);
    // Light repair for a light loss: one packet in five or ten.
    EXPECT_GE(snap.fec->media_packets, 5u);
    EXPECT_EQ(snap.fec->repair_packets, 1u);
    ASSERT_FALSE(sinks.fec.empty());
    EXPECT_TRUE(sinks.fec.back());
    // Its share comes out of the encoder's.
    EXPECT_LE(SendRate::wire_of(snap.target, snap.fec), snap.estimate + 2);
    // The loss stops: after a few quiet seconds the repair stops too.
    for (int s = 0; s < 7; ++s) t = feed(rate, t, 4e6, 0, 0, rng);
    EXPECT_FALSE(rate.snapshot().fec);
    EXPECT_FALSE(sinks.fec.back());
  }
  {
    Sinks sinks;
    SendRate rate(5'000'000, FecParams{5, 2}, sinks.make(), 0);
    rate.set_target(4'000'000, 0);
    std::mt19937 rng(3);
    std::int64_t t = feed(rate, 0, 4e6, 0, 0, rng);
    // Loss as a full queue loses: every packet waits 90 ms.
    for (int s = 0; s < 3; ++s) t = feed(rate, t, 4e6, 0.05, 90, rng);
    auto snap = rate.snapshot();
    EXPECT_FALSE(snap.fec);
    EXPECT_LT(snap.estimate, SendRate::wire_of(4'000'000, std::nullopt));
  }
  {
    // Without a repair stream allowed (MOLVEX_FLEXFEC off), none comes on.
    Sinks sinks;
    SendRate rate(5'000'000, std::nullopt, sinks.make(), 0);
    rate.set_target(4'000'000, 0);
    std::mt19937 rng(4);
    std::int64_t t = 0;
    for (int s = 0; s < 3; ++s) t = feed(rate, t, 4e6, 0.05, 0, rng);
    EXPECT_FALSE(rate.snapshot().fec);
  }
}

// A spell of heavy loss (a session's first second) brings the strongest repair; once the loss is
// back to a steady 2 %, the repair steps down to what that loss wants after the hold, instead of
// keeping a third of the wire for the whole session.
TEST(SendRate, RepairStepsDownWhenTheLossEases) {
  Sinks sinks;
  SendRate rate(5'000'000, FecParams{5, 2}, sinks.make(), 0);
  rate.set_target(4'000'000, 0);
  std::mt19937 rng(5);
  std::int64_t t = feed(rate, 0, 4e6, 0.12, 0, rng);
  auto snap = rate.snapshot();
  ASSERT_TRUE(snap.fec);
  EXPECT_EQ(snap.fec->repair_packets, 2u);
  for (int s = 0; s < 10; ++s) t = feed(rate, t, 4e6, 0.02, 0, rng);
  snap = rate.snapshot();
  ASSERT_TRUE(snap.fec);
  EXPECT_EQ(snap.fec->repair_packets, 1u);
  EXPECT_GE(snap.fec->media_packets, 5u);
}

TEST(SendRate, TheRepairNeverGoesBeyondTheLimitItIsGiven) {
  EXPECT_FALSE(SendRate::fec_for(0.005, {5, 2}));
  auto light = SendRate::fec_for(0.02, {5, 2});
  ASSERT_TRUE(light);
  EXPECT_EQ(light->media_packets, 10u);
  auto heavy = SendRate::fec_for(0.2, {5, 2});
  ASSERT_TRUE(heavy);
  EXPECT_EQ(heavy->repair_packets, 2u);
  auto capped = SendRate::fec_for(0.2, {10, 1});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->media_packets, 10u);
  EXPECT_EQ(capped->repair_packets, 1u);
}

TEST(SendRate, AnotherCeilingKeepsWhatThePathCarries) {
  Sinks sinks;
  SendRate rate(12'000'000, std::nullopt, sinks.make(), 0);
  rate.set_target(3'000'000, 0);
  const auto estimate = rate.snapshot().estimate;
  rate.set_ceiling(2'000'000, 0);
  EXPECT_EQ(rate.snapshot().target, 2'000'000u);
  EXPECT_EQ(sinks.targets.back(), 2'000'000u);
  EXPECT_EQ(rate.snapshot().estimate, estimate);
  rate.set_ceiling(5'000'000, 0);
  EXPECT_NEAR(double(rate.snapshot().target), 3'000'000, 30'000);
}

// A path that narrows from 4 to 1.5 Mbit/s under a drop-tail queue of 100 ms: within half a second
// of the first feedback that shows the standing queue the pacing rate (which media, repair and
// resends share) is at most what the path now delivers, the pacer is told the queue stands (its
// resend gate), and the repair stream never comes on for the loss the full queue causes.
TEST(SendRate, NoRepairAndNoMoreThanThePathDeliversWhileAQueueStands) {
  Sinks sinks;
  SendRate rate(12'000'000, FecParams{5, 2}, sinks.make(), 0);
  rate.set_target(3'500'000, 0);
  std::mt19937 rng(6);
  std::int64_t t = 0;
  for (int s = 0; s < 2; ++s) t = feed(rate, t, 4e6, 0, 0, rng);
  ASSERT_FALSE(rate.snapshot().fec);
  const std::size_t fec_calls = sinks.fec.size();
  // The narrowing: what we send at the pacing rate queues at 1.5 Mbit/s and overflows.
  const double link_bps = 1.5e6;
  double last_depart = double(t);
  double send = double(t);
  std::int64_t first_queue_feedback = -1;
  bool paced_within = false;
  double most_loss = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<PacketResult> results;
    const double end = double(t) + (batch + 1) * 100'000.0;
    while (send < end) {
      PacketResult r;
      r.send_us = std::int64_t(send);
      r.wire_bytes = 1200;
      const double backlog = std::max(0.0, last_depart - send);
      const double serial = 1200 * 8 / link_bps * 1e6;
      if (backlog + serial <= 100'000) {
        last_depart = std::max(last_depart, send) + serial;
        r.arrival_us = std::int64_t(last_depart + 20'000);
      }
      results.push_back(r);
      send += 1200 * 8 / double(std::max<std::uint32_t>(rate.snapshot().pacing, 100'000)) * 1e6;
    }
    const std::int64_t now = std::int64_t(end) + 40'000;
    rate.on_feedback(results, now);
    const auto snap = rate.snapshot();
    if (first_queue_feedback < 0 && snap.queue_ms && *snap.queue_ms > RateController::kOveruseMs) {
      first_queue_feedback = now;
    }
    if (first_queue_feedback >= 0 && now - first_queue_feedback <= 500'000 && snap.pacing <= link_bps) {
      paced_within = true;
    }
    EXPECT_FALSE(snap.fec) << "batch " << batch;
    most_loss = std::max(most_loss, snap.loss);
  }
  EXPECT_GE(first_queue_feedback, 0);
  EXPECT_TRUE(paced_within);
  for (std::size_t i = fec_calls; i < sinks.fec.size(); ++i) EXPECT_FALSE(sinks.fec[i]);
  EXPECT_GT(most_loss, 0.0);  // the path's loss, before any repair, as the "abr" message tells it
}

}  // namespace
}  // namespace molvex_host
