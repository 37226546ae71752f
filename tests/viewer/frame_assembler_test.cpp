#include "viewer/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "tests/media/log_lines.hpp"

namespace molvex_viewer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kIdr{0x65, 0x88, 0x10};  // IDR slice, first_mb_in_slice 0
const Bytes kP{0x41, 0x9A, 0x20};    // non-IDR slice

struct Fixture {
  explicit Fixture(std::uint32_t tries = 10, std::optional<std::uint32_t> giveup = {})
      : a(AssemblerConfig{Codec::h264, tries, giveup}) {}
  Instant t0 = Instant{} + 1000s;
  FrameAssembler a;

  void put(std::uint16_t seq, std::uint32_t ts, bool marker, Bytes payload, Instant at) {
    a.insert(QueuedPacket{at, std::move(payload), ts, seq, marker});
  }
  std::vector<AssembledFrame> frames(Instant at) {
    std::vector<AssembledFrame> out;
    a.collect_frames(at, out);
    return out;
  }
  // One pass as the video thread runs it, minus decoding.
  std::vector<std::uint16_t> pass(Instant at) {
    frames(at);
    a.giveup_check(at);
    a.keyframe_rule(at);
    return a.nack_pass(at);
  }
};

TEST(FrameAssembler, DurationsFollowTheRtt) {
  struct Case { int rtt, retry, spacing, giveup_missing, giveup_idle; } cases[] = {
      {100, 135, 500, 1300, 280}, {20, 35, 500, 500, 80}, {300, 385, 800, 1500, 700}};
  for (const auto& c : cases) {
    Fixture f;
    f.a.set_rtt(std::chrono::milliseconds(c.rtt));
    EXPECT_EQ(f.a.retry_interval(), std::chrono::milliseconds(c.retry)) << c.rtt;
    EXPECT_EQ(f.a.keyframe_spacing(), std::chrono::milliseconds(c.spacing)) << c.rtt;
    EXPECT_EQ(f.a.giveup_time(), std::chrono::milliseconds(c.giveup_idle)) << c.rtt;
    f.put(1, 0, true, kIdr, f.t0);
    f.put(3, 0, true, kP, f.t0);  // 2 is missing now
    EXPECT_EQ(f.a.giveup_time(), std::chrono::milliseconds(c.giveup_missing)) << c.rtt;
  }
}

TEST(FrameAssembler, SequenceWrapAndReorderWindow) {
  Fixture f;
  // A key frame across the wrap: 65534, 65535, 0 (marker).
  f.put(65534, 10, false, {0x7C, 0x85, 0x88}, f.t0);
  f.put(0, 10, true, {0x7C, 0x45, 3}, f.t0);  // before 65535: reordered
  f.put(65535, 10, false, {0x7C, 0x05, 2}, f.t0);
  auto out = f.frames(f.t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(f.a.counters().missing, 1u);  // 65535 was missing for a moment
  EXPECT_EQ(f.a.counters().recovered, 0u);  // never asked for

  // 0 followed by 65535 is one step back, not 65535 ahead.
  Fixture held;
  held.put(0, 1, false, kIdr, held.t0);
  held.put(65535, 1, true, kP, held.t0);
  EXPECT_EQ(held.a.counters().late, 0u);
  EXPECT_EQ(held.a.held_packets(), 2u);

  Fixture w;
  constexpr std::uint16_t kTop = 20000;
  w.put(kTop, 1, false, kP, w.t0);
  w.put(kTop - kReorderWindow, 1, false, kP, w.t0);
  EXPECT_EQ(w.a.counters().late, 0u);
  w.put(kTop - kReorderWindow - 1, 1, false, kP, w.t0);
  EXPECT_EQ(w.a.counters().late, 1u);
  w.put(kTop, 1, false, kP, w.t0);
  EXPECT_EQ(w.a.counters().duplicates, 1u);
}

TEST(FrameAssembler, GapsUpTo256AreNackedLargerGiveUp) {
  Fixture f;
  f.put(100, 1, true, kIdr, f.t0);
  f.put(100 + 257, 2, true, kP, f.t0);  // 256 missing
  EXPECT_EQ(f.a.missing_count(), 256u);
  EXPECT_EQ(f.a.counters().giveup_gap, 0u);
  auto nack = f.a.nack_pass(f.t0);
  ASSERT_EQ(nack.size(), 256u);
  EXPECT_EQ(nack.front(), 101);
  EXPECT_EQ(nack.back(), 356);

  Fixture g;
  g.put(100, 1, true, kIdr, g.t0);
  g.frames(g.t0);
  g.put(100 + 258, 2, true, kP, g.t0);  // 257 missing
  EXPECT_EQ(g.a.missing_count(), 0u);
  EXPECT_EQ(g.a.counters().giveup_gap, 1u);
  EXPECT_EQ(g.a.counters().giveups, 1u);
  EXPECT_FALSE(g.a.has_frame_start());
  EXPECT_TRUE(g.a.take_request_flag());
}

TEST(FrameAssembler, NackRetriesAtTheRttAndExhaustion) {
  for (int rtt : {20, 100, 300}) {
    Fixture f;
    f.a.set_rtt(std::chrono::milliseconds(rtt));
    const auto retry = f.a.retry_interval();
    f.put(1, 1, true, kIdr, f.t0);
    f.put(3, 2, true, kP, f.t0);
    Instant t = f.t0;
    ASSERT_EQ(f.pass(t), std::vector<std::uint16_t>{2}) << rtt;  // new: asked at once
    EXPECT_TRUE(f.pass(t + retry - 1ms).empty()) << rtt;
    t += retry;
    EXPECT_EQ(f.pass(t), std::vector<std::uint16_t>{2}) << rtt;
    EXPECT_EQ(f.a.next_deadline(), t + retry) << rtt;
    // A late resend fills the gap: recovered after 1 try... here after 2 tries.
    f.put(2, 1, true, kP, t + 5ms);
    EXPECT_EQ(f.a.counters().recovered, 1u);
    EXPECT_EQ(f.a.counters().recover_tries[2], 1u);
    EXPECT_EQ(f.a.counters().recover_ms_total, static_cast<std::uint64_t>((retry + 5ms) / 1ms)) << rtt;
  }
}

TEST(FrameAssembler, ExhaustedTriesGiveUpOneRetryAfterTheLastNack) {
  Fixture f;  // RTT 100: retry 135 ms, give-up 1300 ms; 10 tries end at 9 x 135 = 1215 ms
  f.a.set_rtt(20ms);  // retry 35 ms, give-up 500 ms: 10 tries at 0..315 ms, exhausted at 350 ms
  f.put(1, 1, true, kIdr, f.t0);
  f.frames(f.t0);
  f.put(3, 3, true, kP, f.t0);
  Instant t = f.t0;
  int lists = 0;
  for (int i = 0; i < 10; ++i, t += 35ms) lists += !f.pass(t).empty();
  EXPECT_EQ(lists, 10);
  const Instant tenth = t - 35ms;
  f.pass(tenth + 34ms);
  EXPECT_EQ(f.a.counters().giveups, 0u);
  f.pass(tenth + 35ms);
  EXPECT_EQ(f.a.counters().giveup_exhausted, 1u);
  EXPECT_EQ(f.a.counters().giveup_timer, 0u);
  EXPECT_EQ(f.a.counters().nack_packets, 10u);
}

TEST(FrameAssembler, ExhaustedEntriesWithoutAFrameStartDoNotMakeTheWaitZero) {
  // Never synchronised (no key frame): missing packets are NACKed until their tries are used up,
  // and nothing can give them up. The next deadline must then lie in the future.
  Fixture f(2);
  f.a.set_rtt(20ms);
  f.put(10, 1, true, kP, f.t0);
  f.put(12, 2, true, kP, f.t0);
  Instant t = f.t0;
  for (int i = 0; i < 5; ++i, t += 35ms) f.pass(t);
  ASSERT_FALSE(f.a.has_frame_start());
  ASSERT_EQ(f.a.missing_count(), 1u);
  auto deadline = f.a.next_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, t) << "a deadline in the past makes the video thread spin";
}

TEST(FrameAssembler, TimerGiveUpWhenTheEndNeverComes) {
  Fixture f;  // RTT 100: 280 ms without anything missing
  f.put(1, 1, true, kIdr, f.t0);
  f.frames(f.t0);
  f.put(2, 2, false, kP, f.t0 + 10ms);  // no marker, nothing after it
  f.pass(f.t0 + 289ms);
  EXPECT_EQ(f.a.counters().giveups, 0u);
  f.pass(f.t0 + 290ms);
  EXPECT_EQ(f.a.counters().giveup_timer, 1u);
  EXPECT_FALSE(f.a.has_frame_start());
}

TEST(FrameAssembler, FixedGiveUpTime) {
  Fixture f(10, 50);
  f.put(1, 1, true, kIdr, f.t0);
  f.frames(f.t0);
  f.put(2, 2, false, kP, f.t0);
  f.pass(f.t0 + 50ms);
  EXPECT_EQ(f.a.counters().giveup_timer, 1u);
}

TEST(FrameAssembler, KeyFrameSpacing) {
  Fixture f;
  f.put(1, 1, true, kP, f.t0);  // not a key frame: no frame start
  f.pass(f.t0 + 299ms);
  EXPECT_EQ(f.a.counters().keyframe_requests, 0u);
  f.pass(f.t0 + 300ms);
  EXPECT_EQ(f.a.counters().keyframe_requests, 1u);
  EXPECT_TRUE(f.a.take_request_flag());
  f.a.request_keyframe(f.t0 + 700ms);  // within 500 ms: neither counted nor flagged
  EXPECT_EQ(f.a.counters().keyframe_requests, 1u);
  EXPECT_FALSE(f.a.take_request_flag());
  f.a.request_keyframe(f.t0 + 800ms);
  EXPECT_EQ(f.a.counters().keyframe_requests, 2u);
  // A completed key frame lifts the spacing.
  f.put(2, 2, true, kIdr, f.t0 + 810ms);
  ASSERT_EQ(f.frames(f.t0 + 810ms).size(), 1u);
  f.a.request_keyframe(f.t0 + 811ms);
  EXPECT_EQ(f.a.counters().keyframe_requests, 3u);
}

TEST(FrameAssembler, FrameEndsAtTimestampChangeAndEmptyLeadersAreDropped) {
  Fixture f;
  f.put(1, 1, true, kIdr, f.t0);
  ASSERT_EQ(f.frames(f.t0).size(), 1u);
  f.put(2, 2, false, {}, f.t0);       // padding-only packet at the frame start
  f.put(3, 2, false, kP, f.t0);       // its marker packet (4) is lost...
  f.put(5, 3, false, kP, f.t0);       // ...but 4 arrives late, then the next frame
  EXPECT_TRUE(f.frames(f.t0).empty());
  f.put(4, 2, false, kP, f.t0);       // no marker on 4 either
  auto out = f.frames(f.t0);
  ASSERT_EQ(out.size(), 1u);          // 3-4 ends where timestamp 3 begins
  EXPECT_EQ(f.a.counters().frames, 2u);
}

TEST(FrameAssembler, JumpsToTheNextCompleteKeyFrame) {
  Fixture f;
  f.put(1, 1, true, kIdr, f.t0);
  f.frames(f.t0);
  f.put(3, 3, true, kP, f.t0);        // 2 lost for good
  f.put(4, 4, true, kP, f.t0);
  f.put(5, 5, true, kIdr, f.t0);
  auto out = f.frames(f.t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(f.a.counters().jump_skipped, 2u);
  EXPECT_EQ(f.a.missing_count(), 0u);
}

TEST(FrameAssembler, DepackFailureAtTheStartRequestsAKeyFrame) {
  Fixture f;
  f.put(1, 1, true, kIdr, f.t0);
  f.frames(f.t0);
  f.put(2, 2, true, {0x7C, 0x05, 1}, f.t0);  // FU-A middle without its start
  EXPECT_TRUE(f.frames(f.t0).empty());
  EXPECT_EQ(f.a.counters().depack_errors, 1u);
  EXPECT_FALSE(f.a.has_frame_start());
  EXPECT_TRUE(f.a.take_request_flag());
}

TEST(FrameAssembler, HeldBytesStayBounded) {
  Fixture f;
  Bytes big(60000, 0x41);
  for (int i = 0; i < 400; ++i) f.put(static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i), false, big, f.t0);
  EXPECT_LE(f.a.held_bytes(), kMaxHeldBytes);
  EXPECT_LE(f.a.held_packets(), kMaxHeldBytes / big.size());
}

// A key frame larger than any reorder distance (8192x4352 from x264 is about 3 000 packets) still
// assembles, and one retransmitted packet near its start is still taken.
TEST(FrameAssembler, KeyFrameOf3000PacketsAssembles) {
  Fixture f;
  constexpr int kPackets = 3000;
  for (int i = 0; i < kPackets; ++i) {
    if (i == 5) continue;  // lost, resent below
    Bytes fu(1200, 0x11);
    fu[0] = 0x7C;
    fu[1] = i == 0 ? 0x85 : i == kPackets - 1 ? 0x45 : 0x05;
    if (i == 0) fu[2] = 0x88;  // first_mb_in_slice 0
    f.put(static_cast<std::uint16_t>(100 + i), 7, i == kPackets - 1, std::move(fu), f.t0);
    if (i % 64 == 0) {
      EXPECT_TRUE(f.frames(f.t0).empty());
    }
  }
  EXPECT_TRUE(f.frames(f.t0).empty());
  Bytes resent(1200, 0x11);
  resent[0] = 0x7C;
  resent[1] = 0x05;
  f.put(105, 7, false, resent, f.t0);
  auto out = f.frames(f.t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(out[0].payload.size(), 4u + 1 + kPackets * 1198u);
  EXPECT_EQ(f.a.counters().late, 0u);
}

// Every packet a key-frame start (an SPS) of one frame that never completes: a pass walks the run
// once instead of once per start.
TEST(FrameAssembler, RunOfKeyFrameStartsCostsItsLength) {
  Fixture f;
  constexpr int kStarts = 2048;
  const Bytes sps{0x67, 0x42, 0x00, 0x28};
  for (int i = 0; i < kStarts; ++i) f.put(static_cast<std::uint16_t>(10 + i), 9, false, sps, f.t0);
  ASSERT_EQ(f.a.keyframe_start_count(), std::size_t(kStarts));
  const std::uint64_t before = f.a.scan_steps();
  EXPECT_TRUE(f.frames(f.t0).empty());
  EXPECT_LE(f.a.scan_steps() - before, std::uint64_t(2 * kStarts));
  // The same with a hole every other packet: each start is its own run.
  Fixture g;
  for (int i = 0; i < kStarts; ++i) g.put(static_cast<std::uint16_t>(10 + 2 * i), 9, false, sps, g.t0);
  const std::uint64_t g_before = g.a.scan_steps();
  EXPECT_TRUE(g.frames(g.t0).empty());
  EXPECT_LE(g.a.scan_steps() - g_before, std::uint64_t(2 * kStarts));
}

// A host that sends every 200th sequence number kept the whole window missing (16 000 entries),
// each walked on every pass: a few packets a millisecond kept the video thread busy. The list now
// stays within four NACK lists, and a gap that would go beyond gives up like a large one.
TEST(FrameAssembler, SparseSequenceNumbersKeepThePassCostBounded) {
  Fixture f;
  Instant t = f.t0;
  f.put(0, 0, true, kIdr, t);
  std::uint16_t seq = 0;
  std::uint64_t worst = 0;
  for (int i = 1; i < 400; ++i, t += 1ms) {  // 80 000 sequence numbers: the window several times over
    seq = static_cast<std::uint16_t>(seq + 200);
    f.put(seq, static_cast<std::uint32_t>(i), true, kP, t);
    const std::uint64_t before = f.a.missing_steps();
    f.pass(t);
    (void)f.a.next_deadline();
    worst = std::max(worst, f.a.missing_steps() - before);
    ASSERT_LE(f.a.missing_count(), kMaxMissing) << i;
  }
  EXPECT_LE(worst, 8 * kMaxMissing);
  EXPECT_GE(f.a.counters().giveup_gap, 60u);  // one in six gaps: five fit
  // Small gaps within the bound are still asked for.
  f.put(static_cast<std::uint16_t>(seq + 3), 1000, true, kP, t);
  EXPECT_EQ(f.pass(t).size(), 2u);
}

// Padding at 50 Mbit/s (5 200 packets a second) whose sequence numbers skip 200 after every packet:
// each gap fits the NACK bounds of one pass, so every packet had 200 numbers waited for and asked
// for (about a million a second of each). What a second of such a host costs is now bounded by the
// packets that came, while real loss of 30 % of the packets and of their resends is asked for in
// full and never given up as a gap.
TEST(FrameAssembler, NackWorkPerSecondFollowsThePacketsThatCame) {
  constexpr int kPerSecond = 5200;
  constexpr int kSeconds = 2;
  constexpr auto kSpacing = std::chrono::microseconds(1'000'000 / kPerSecond);
  constexpr auto kRtt = 20ms;
  struct Pattern {
    const char* name;
    bool hostile;
  };
  for (const Pattern p : {Pattern{"a gap of 200 after every packet", true}, Pattern{"30 % random loss", false}}) {
    SCOPED_TRACE(p.name);
    Fixture f;
    f.a.set_rtt(kRtt);
    std::mt19937 rng(63);
    std::bernoulli_distribution lost(0.3);
    std::multimap<Instant, std::pair<std::uint16_t, std::uint32_t>> resends;  // asked for, on their way
    std::map<std::uint16_t, std::uint32_t> timestamps;
    Instant t = f.t0;
    std::uint16_t seq = 0;
    std::uint64_t came = 0;
    f.put(seq, 0, true, kIdr, t);
    auto pass = [&](Instant at) {
      for (std::uint16_t n : f.pass(at)) {
        if (auto ts = timestamps.find(n); ts != timestamps.end() && !lost(rng)) resends.emplace(at + kRtt, *ts);
      }
      (void)f.a.next_deadline();
    };
    for (int i = 1; i < kPerSecond * kSeconds; ++i) {
      t += kSpacing;
      while (!resends.empty() && resends.begin()->first <= t) {
        const auto [at, packet] = *resends.begin();
        resends.erase(resends.begin());
        ++came;
        f.put(packet.first, packet.second, true, kP, at);
        pass(at);
      }
      seq = static_cast<std::uint16_t>(seq + (p.hostile ? 201 : 1));
      if (!p.hostile && lost(rng)) {
        timestamps[seq] = static_cast<std::uint32_t>(i);
        continue;
      }
      ++came;
      f.put(seq, static_cast<std::uint32_t>(i), true, kP, t);
      pass(t);
    }
    const auto& c = f.a.counters();
    const double budget = static_cast<double>(came) + kRecoveryFloorPerSecond * kSeconds + kMaxMissing;
    std::printf("%s: %llu packets, %llu numbers waited for, %llu asked for, %llu steps over the missing list\n",
                p.name, static_cast<unsigned long long>(came), static_cast<unsigned long long>(c.missing),
                static_cast<unsigned long long>(c.nack_packets), static_cast<unsigned long long>(f.a.missing_steps()));
    EXPECT_LE(static_cast<double>(c.missing), budget * kMissingPerPacket);
    EXPECT_LE(static_cast<double>(c.nack_packets), budget * kNacksPerPacket);
    if (p.hostile) EXPECT_LE(f.a.missing_steps(), 16 * came + 16 * kMaxMissing);
    if (!p.hostile) {
      EXPECT_EQ(c.giveup_gap, 0u);
      EXPECT_EQ(c.missing, timestamps.size());  // every lost packet waited for
      EXPECT_GE(c.nack_packets, c.missing);  // every lost packet asked for at least once
    }
  }
}

// A host that jumps the sequence on every packet gives each jump a give-up, not each a log line.
TEST(FrameAssembler, LargeGapGiveUpsAreLoggedAtMostOnceASecond) {
  auto& log = molvex_media::testing::LogLines::instance();
  log.take();
  Fixture f;
  constexpr int kJumps = 10000;
  std::uint16_t seq = 0;
  Instant t = f.t0;
  for (int i = 0; i < kJumps; ++i, t += 100us) {
    f.put(seq, static_cast<std::uint32_t>(i), true, kP, t);
    seq = static_cast<std::uint16_t>(seq + 300);
  }
  EXPECT_EQ(f.a.counters().giveup_gap, std::uint64_t(kJumps - 1));
  const std::size_t lines = log.count("缺口 299 包");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);  // one second of packets: the first line and at most one more
  f.put(seq, 1, true, kP, t + 1s);
  EXPECT_EQ(log.count("缺口 299 包（不重传），此前"), 1u);  // the next line counts the silent ones
}

}  // namespace
}  // namespace molvex_viewer
