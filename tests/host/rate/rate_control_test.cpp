// The rate controller in a loop with a simulated path: a bottleneck with a drop-tail queue of
// 100 ms, a one-way delay each way and optional random loss, feedback every 100 ms as the viewer
// sends it. The sender sends what the estimate allows, in frames at 60 a second, paced a little
// above it, so each case shows what a session on that path would see: how soon the rate is found,
// how long the queue gets and what it drops once settled.
#include "host/rate/rate_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace molvex_host {
namespace {

struct Path {
  double rate_bps;
  double one_way_ms;
  double loss = 0;
  double queue_ms = 100;
};

struct Figures {
  std::vector<std::pair<double, double>> estimate;  // (s, bit/s) after each feedback
  std::vector<double> queue_ms;                     // each packet's wait at the bottleneck, after 5 s
  std::size_t sent_after_5s = 0, dropped_after_5s = 0;
  std::vector<double> peak_ms = std::vector<double>(120, 0.0);  // each second's longest wait
  std::vector<std::size_t> drops = std::vector<std::size_t>(120, 0);  // each second's drops
  double peak_between(double from, double to) const {
    double p = 0;
    for (int s = int(from); s < int(to) && s < 120; ++s) p = std::max(p, peak_ms[s]);
    return p;
  }
  std::size_t drops_between(double from, double to) const {
    std::size_t n = 0;
    for (int s = int(from); s < int(to) && s < 120; ++s) n += drops[s];
    return n;
  }
  // Cuts (the estimate going down) between two instants.
  int cuts_between(double from, double to) const {
    int n = 0;
    for (std::size_t i = 1; i < estimate.size(); ++i)
      if (estimate[i].first > from && estimate[i].first <= to && estimate[i].second < estimate[i - 1].second) ++n;
    return n;
  }
  double estimate_at(double s) const {
    double e = 0;
    for (const auto& [t, v] : estimate)
      if (t <= s) e = v;
    return e;
  }
  double queue_median() const {
    auto q = queue_ms;
    std::sort(q.begin(), q.end());
    return q.empty() ? 0 : q[q.size() / 2];
  }
};

// Runs `seconds` of a session over `path` (which `change` may alter at a given second).
Figures simulate(RateController& rc, Path path, double seconds, double change_at = -1, Path changed = {},
                 bool app_limited_to = false, double app_bps = 0) {
  struct InFlight {
    std::int64_t send_us;
    std::size_t bytes;
    std::optional<std::int64_t> arrival_us;  // at the viewer
  };
  Figures f;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::deque<InFlight> flight;
  double last_depart_us = 0;
  std::int64_t next_frame_us = 0, next_feedback_us = 100'000;
  double debt_us = 0;  // the pacer: when the next packet may leave
  const std::int64_t end_us = std::int64_t(seconds * 1e6);
  std::vector<PacketResult> pending;
  std::deque<std::pair<std::int64_t, std::vector<PacketResult>>> feedback_on_way;
  for (std::int64_t now = 0; now < end_us; now += 250) {
    if (change_at >= 0 && now >= std::int64_t(change_at * 1e6)) path = changed;
    // A frame every 1/60 s of what the estimate allows (or less, when the content is cheap),
    // its packets paced at 1.1 times the estimate.
    if (now >= next_frame_us) {
      next_frame_us += 16'667;
      double rate = rc.estimate();
      if (app_limited_to) rate = std::min(rate, app_bps);
      std::size_t frame = std::size_t(rate / 8 / 60);
      double t = std::max(double(now), debt_us);
      while (frame > 0) {
        const std::size_t size = std::min<std::size_t>(frame, 1238);
        frame -= size;
        InFlight p{std::int64_t(t), size, std::nullopt};
        const bool lost_at_random = uniform(rng) < path.loss;
        const double backlog_us = std::max(0.0, last_depart_us - t);
        const double serial_us = double(size) * 8 / path.rate_bps * 1e6;
        const bool counted = t >= 5e6;
        const std::size_t second = std::min<std::size_t>(119, std::size_t(t / 1e6));
        if (counted) ++f.sent_after_5s;
        if (!lost_at_random) {
          if (backlog_us + serial_us > path.queue_ms * 1000) {
            if (counted) ++f.dropped_after_5s;
            ++f.drops[second];
          } else {
            f.peak_ms[second] = std::max(f.peak_ms[second], backlog_us / 1000);
            if (counted) f.queue_ms.push_back(backlog_us / 1000);
            last_depart_us = std::max(last_depart_us, t) + serial_us;
            p.arrival_us = std::int64_t(last_depart_us + path.one_way_ms * 1000);
          }
        }
        flight.push_back(p);
        t += double(size) * 8 / ((rc.queue_stands() ? 1.0 : 1.1) * rc.estimate()) * 1e6;
      }
      debt_us = t;
    }
    // Feedback every 100 ms at the viewer: every packet up to the last arrival, lost ones too.
    if (now >= next_feedback_us) {
      next_feedback_us += 100'000;
      std::optional<std::int64_t> last_arrival;
      for (const auto& p : flight)
        if (p.arrival_us && *p.arrival_us <= now) last_arrival = std::max(last_arrival.value_or(0), *p.arrival_us);
      std::vector<PacketResult> batch;
      while (!flight.empty() && last_arrival) {
        const auto& p = flight.front();
        if (p.arrival_us && *p.arrival_us > now) break;
        if (!p.arrival_us && p.send_us + std::int64_t(path.one_way_ms * 1000) > now) break;
        PacketResult r;
        r.send_us = p.send_us;
        r.wire_bytes = p.bytes;
        r.arrival_us = p.arrival_us;
        batch.push_back(r);
        flight.pop_front();
      }
      if (!batch.empty()) feedback_on_way.emplace_back(now + std::int64_t(path.one_way_ms * 1000), std::move(batch));
    }
    while (!feedback_on_way.empty() && feedback_on_way.front().first <= now) {
      rc.on_feedback(feedback_on_way.front().second, now);
      f.estimate.emplace_back(double(now) / 1e6, rc.estimate());
      feedback_on_way.pop_front();
    }
  }
  return f;
}

TEST(RateControl, ANewSessionFindsThePathsRateInItsFirstSecondsAndKeepsItsQueueShort) {
  struct Case {
    Path path;
  };
  const Case cases[] = {{{20e6, 10}}, {{5e6, 20}}, {{2e6, 40}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path.rate_bps / 1e6 << " Mbit/s, " << c.path.one_way_ms << " ms");
    RateController rc(1'500'000, 200'000, 40'000'000);
    auto f = simulate(rc, c.path, 30);
    // Found in the first seconds, from a start below every one of these paths but the narrowest.
    EXPECT_GT(f.estimate_at(4), 0.6 * c.path.rate_bps);
    EXPECT_LT(f.estimate_at(4), 1.3 * c.path.rate_bps);
    // Once settled: the link is used, its queue stays short and it drops next to nothing.
    double sum = 0;
    int n = 0;
    for (const auto& [t, e] : f.estimate)
      if (t >= 5) sum += e, ++n;
    EXPECT_GT(sum / n, 0.7 * c.path.rate_bps);
    EXPECT_LT(f.queue_median(), 30);
    EXPECT_LT(double(f.dropped_after_5s), 0.01 * double(f.sent_after_5s));
  }
}

TEST(RateControl, AQueueThatKeepsGrowingLowersTheRateWithoutAnyLoss) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  // Packets of 1200 bytes every millisecond (9.6 Mbit/s): after the first second each waits 0.5 ms
  // longer than the one before, as through a 6.4 Mbit/s bottleneck; none is lost.
  std::int64_t send = 0, now = 0;
  double start = 0;
  for (int batch = 0; batch < 30; ++batch) {
    std::vector<PacketResult> results;
    for (int i = 0; i < 100; ++i, send += 1000) {
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 1200;
      const std::int64_t queued = batch < 10 ? 0 : (send - 1'000'000) / 2;
      r.arrival_us = send + 20'000 + queued;
      results.push_back(r);
    }
    now = send + 40'000;
    rc.on_feedback(results, now);
    if (batch == 9) start = rc.estimate();
  }
  EXPECT_GT(start, 5'000'000.0);
  // Cut below what the path delivered while the queue grew, and on while it keeps growing.
  EXPECT_LE(rc.estimate(), 0.85 * 6'400'000);
  EXPECT_FALSE(rc.starting());
  EXPECT_DOUBLE_EQ(rc.loss(), 0);
}

// A receiver whose thread is held up now and then (a busy machine): every so often its packets all
// arrive late, at once, after 100 ms to half a second. No queue stood on the path, and the rate
// does not go down.
TEST(RateControl, AReceiverHeldUpForAMomentIsNoQueue) {
  RateController rc(4'000'000, 200'000, 8'000'000);
  rc.set_estimate(4'000'000, 0);
  std::int64_t send = 0;
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<PacketResult> results;
    const std::int64_t end = (batch + 1) * 100'000;
    const bool held = batch % 10 == 5;
    const std::int64_t stall = batch == 55 ? 500'000 : 100'000 + (batch % 3) * 50'000;
    for (; send < end; send += 2400) {  // 4 Mbit/s of 1200-byte packets
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 1200;
      r.arrival_us = held ? std::max(send + 20'000, batch * 100'000 + stall) : send + 20'000;
      results.push_back(r);
    }
    rc.on_feedback(results, end + 30'000 + (held ? stall : 0));
  }
  EXPECT_GE(rc.estimate(), 4'000'000u);
}

// A receiver that falls behind for seconds (a machine too busy to read its socket): every packet
// arrives later and later, up to 130 ms, with nothing lost, while the path still carries what it
// carried. Sending less does not shorten such a delay, and the rate stops at half of what the path
// delivered instead of being cut to nothing.
TEST(RateControl, AReceiverFallingBehindForSecondsIsNotCutToNothing) {
  RateController rc(1'500'000, 100'000, 8'000'000);
  auto f = simulate(rc, {2e6, 40}, 8);
  const double settled = f.estimate_at(7.9);
  ASSERT_GT(settled, 1.4e6);
  std::int64_t send = 8'000'000;
  double lowest = settled;
  for (int batch = 0; batch < 40; ++batch) {  // 4 s of feedback
    std::vector<PacketResult> results;
    const std::int64_t end = send + 100'000;
    for (; send < end; send += 8'000) {  // 1.2 Mbit/s of 1200-byte packets
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 1200;
      const std::int64_t lag = std::min<std::int64_t>(130'000, (send - 8'000'000) / 10);
      r.arrival_us = send + 40'000 + lag;
      results.push_back(r);
    }
    rc.on_feedback(results, send + 40'000 + 130'000);
    lowest = std::min(lowest, double(rc.estimate()));
  }
  EXPECT_GE(lowest, 0.45 * settled);
  EXPECT_LT(lowest, settled);  // it was cut
}

TEST(RateControl, APathThatNarrowsMidwayIsFollowedDown) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  auto f = simulate(rc, {5e6, 20}, 20, 10, {2e6, 20});
  EXPECT_GT(f.estimate_at(9.9), 3.5e6);
  EXPECT_LT(f.estimate_at(11.5), 2.4e6);
  EXPECT_GT(f.estimate_at(19.9), 1.3e6);
}

TEST(RateControl, RandomLossWithoutAQueueKeepsTheRate) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  auto f = simulate(rc, {5e6, 20, 0.02}, 20);
  EXPECT_GT(f.estimate_at(19.9), 3.5e6);
  EXPECT_GT(rc.random_loss(), 0.005);
  EXPECT_NEAR(rc.random_loss(), rc.loss(), 0.01);
}

TEST(RateControl, ASenderUsingLittleOfTheEstimateDoesNotRaiseIt) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  // A still screen: some 300 kbit/s of small frames on a 20 Mbit/s path.
  auto f = simulate(rc, {20e6, 10}, 10, -1, {}, true, 300'000);
  EXPECT_LE(rc.estimate(), 1'500'000u);
}

// A still screen's trickle (30 kbit/s) with a few milliseconds of jitter in what the receiver
// reports: the estimate neither falls to the trickle nor rises beyond what was proven.
TEST(RateControl, AStillScreensTrickleLeavesTheEstimateWhereItWas) {
  RateController rc(1'500'000, 200'000, 20'000'000);
  std::int64_t send = 0;
  for (int batch = 0; batch < 50; ++batch) {
    std::vector<PacketResult> results;
    const std::int64_t end = (batch + 1) * 100'000;
    for (; send < end; send += 40'000) {  // 150-byte packets every 40 ms
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 150;
      r.arrival_us = send + 20'000 + (batch % 7 == 3 ? 15'000 : 0);
      results.push_back(r);
    }
    rc.on_feedback(results, end + 30'000);
  }
  EXPECT_EQ(rc.estimate(), 1'500'000u);
}

// The sender is asked to pad while the fast start has not found the path, and after a cut until
// the estimate is back where the queue formed; not once it is there, nor while a queue stands.
TEST(RateControl, ProbesWhileStartingAndWhileRecovering) {
  RateController rc(1'500'000, 200'000, 20'000'000);
  EXPECT_TRUE(rc.wants_probe());
  auto f = simulate(rc, {5e6, 20}, 8);
  EXPECT_FALSE(rc.starting());
  // Settled near the path's rate: no padding beyond it.
  EXPECT_FALSE(rc.wants_probe() && rc.estimate() > 5'000'000u);
  RateController wide(1'500'000, 200'000, 3'000'000);
  simulate(wide, {20e6, 10}, 3);
  EXPECT_EQ(wide.estimate(), 3'000'000u);
  EXPECT_FALSE(wide.wants_probe());  // at the most the sender needs
}

TEST(RateControl, AnEstimateFromElsewhereEndsTheFastStart) {
  RateController rc(1'500'000, 200'000, 10'000'000);
  EXPECT_TRUE(rc.starting());
  rc.set_estimate(50'000'000, 0);
  EXPECT_FALSE(rc.starting());
  EXPECT_EQ(rc.estimate(), 10'000'000u);
  rc.set_estimate(10, 0);
  EXPECT_EQ(rc.estimate(), 200'000u);
}

// A link that narrows from 20 to 3 Mbit/s: the first feedback that shows the standing queue takes
// the estimate in one step to a little below what the path now delivers, within half a second,
// and what the full queue drops stays a few hundred packets. Back at 20 Mbit/s the estimate climbs
// back within a few seconds, by what the path proves, not by small fixed steps.
TEST(RateControl, ANarrowingIsFollowedInOneStepAndAWideningWithinSeconds) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  Path wide{20e6, 10};
  auto f = simulate(rc, wide, 10);  // settled at the wide path's rate
  ASSERT_GT(f.estimate_at(9.9), 12e6);
  RateController narrowing(1'500'000, 200'000, 40'000'000);
  auto g = simulate(narrowing, wide, 30, 10, {3e6, 10});
  EXPECT_LT(g.estimate_at(10.5), 3e6);       // followed within half a second
  EXPECT_GT(g.estimate_at(10.5), 1.8e6);     // to what the path delivers, not far below
  EXPECT_LE(g.cuts_between(10, 11), 2);      // in one step (a second only for a probe's end)
  EXPECT_LE(g.drops_between(10, 12), 300u);
  EXPECT_LE(g.peak_between(12, 30), 60);     // the queue drains and stays short
  EXPECT_GT(g.estimate_at(29.9), 2.4e6);

  RateController widening(1'500'000, 200'000, 40'000'000);
  auto h = simulate(widening, {3e6, 10}, 30, 15, wide);
  ASSERT_LT(h.estimate_at(14.9), 3.3e6);
  EXPECT_GT(h.estimate_at(18), 10e6);        // within three seconds of the widening
  EXPECT_LE(h.peak_between(15, 30), 60);     // without filling the queue on the way
  EXPECT_EQ(h.drops_between(15, 30), 0u);
}

// A steady link used to the full: the estimate probes above what the path proved now and then, and
// each probe ends at the first sign of a queue, long before the queue is full.
TEST(RateControl, ProbingNeverFillsTheQueue) {
  for (const Path& path : {Path{5e6, 20}, Path{2e6, 40}, Path{20e6, 10}}) {
    SCOPED_TRACE(testing::Message() << path.rate_bps / 1e6 << " Mbit/s");
    RateController rc(1'500'000, 200'000, 40'000'000);
    auto f = simulate(rc, path, 40);
    EXPECT_LE(f.peak_between(5, 40), 60);
    EXPECT_EQ(f.drops_between(5, 40), 0u);
    // The first seconds too: the start finds the rate without overfilling the queue.
    EXPECT_LE(f.peak_between(0, 5), 80);
    EXPECT_EQ(f.drops_between(0, 5), 0u);
  }
}

// Feedback from a viewer whose arrival times never advance, a thousand times a second, each for
// the packets sent since the last: what the controller keeps and what one feedback costs stay
// bounded, and the fast start (whose judgement such arrivals hold back) ends in bounded time.
TEST(RateControl, FrozenClockFeedbackCostsBoundedMemoryAndWork) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  std::int64_t send = 0;
  std::size_t most_work = 0, most_kept = 0;
  for (int ms = 0; ms < 20'000; ++ms) {  // 20 s
    std::vector<PacketResult> results;
    for (int i = 0; i < 2; ++i, send += 500) {  // 2000 packets a second
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 1200;
      r.arrival_us = 5'000'000;  // never advances
      results.push_back(r);
    }
    rc.on_feedback(results, std::int64_t(ms) * 1000);
    const auto fp = rc.footprint();
    most_work = std::max(most_work, fp.last_work);
    most_kept = std::max(most_kept, fp.arrivals + fp.loss_records + fp.base_buckets + fp.proven);
  }
  EXPECT_LE(most_kept, RateController::kMaxArrivals + RateController::kMaxLossRecords + 30);
  EXPECT_LE(most_work, 4 * (RateController::kMaxArrivals + RateController::kMaxLossRecords) + 100);
  EXPECT_FALSE(rc.starting());
  EXPECT_FALSE(rc.wants_probe());
  // Oversized feedback: 16 384 packets reported lost, ten thousand times. Bounded the same way.
  std::vector<PacketResult> lost(16384);
  for (auto& r : lost) r.send_us = send, r.wire_bytes = 1200;
  for (int i = 0; i < 10'000; ++i) {
    rc.on_feedback(lost, 20'000'000 + i * 100);
    const auto fp = rc.footprint();
    EXPECT_LE(fp.loss_records, RateController::kMaxLossRecords);
    if (fp.loss_records > RateController::kMaxLossRecords) break;
  }
}

// A busy receiver stamps a modest stream late by 8 to 16 ms, packet after packet, while the content
// uses a fraction of the estimate: neither a probe's end nor a queue's cut takes the estimate down
// to the trickle, since packets that arrive as they were sent say nothing of the path's rate.
TEST(RateControl, AStreamABusyReceiverStampsLateIsNotRatchetedDown) {
  RateController rc(1'500'000, 200'000, 20'000'000);
  rc.set_estimate(8'000'000, 0);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> late(8'000, 16'000);
  std::int64_t send = 0;
  for (int batch = 0; batch < 50; ++batch) {  // 5 s of 700 kbit/s in 1200-byte packets
    std::vector<PacketResult> results;
    const std::int64_t end = (batch + 1) * 100'000;
    for (; send < end; send += 13'700) {
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 1200;
      r.arrival_us = send + 20'000 + (batch < 5 ? 0 : late(rng));
      results.push_back(r);
    }
    rc.on_feedback(results, end + 30'000);
  }
  EXPECT_GE(rc.estimate(), 4'000'000u);
}

// A receiver that falls behind by tens of milliseconds spreads its arrival stamps as a bottleneck
// would; without a packet lost, one cut takes at most half the estimate, not all of it down to
// what a light stream sends.
TEST(RateControl, ALaggingReceiverWithoutLossCostsAtMostHalfTheEstimateACut) {
  RateController rc(1'500'000, 200'000, 40'000'000);
  rc.set_estimate(19'000'000, 0);
  std::int64_t send = 0;
  for (int batch = 0; batch < 12; ++batch) {  // 700 kbit/s; from 0.5 s on, every packet later
    std::vector<PacketResult> results;
    const std::int64_t end = (batch + 1) * 100'000;
    for (; send < end; send += 13'700) {
      PacketResult r;
      r.send_us = send;
      r.wire_bytes = 1200;
      r.arrival_us = send + 20'000 + std::max<std::int64_t>(0, (send - 500'000) / 4);
      results.push_back(r);
    }
    const auto before = rc.estimate();
    rc.on_feedback(results, end + 30'000);
    EXPECT_GE(rc.estimate(), before / 2 - 1) << "batch " << batch;
  }
}

}  // namespace
}  // namespace molvex_host
