#include "platform/webrtc/rtp/receive_statistics.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/clock.hpp"
#include "platform/webrtc/rtp/keyframe_requests.hpp"
#include "platform/webrtc/rtp/nack_generator.hpp"
#include "platform/webrtc/rtp/twcc_feedback.hpp"

namespace rtp = molvex_platform::webrtc::rtp;

namespace {

TEST(ReceiveStatistics, LossAcrossTheWrapAndDuplicates) {
  rtp::ReceiveStatistics stats(7, 90000);
  EXPECT_FALSE(stats.make_block(0));
  int64_t t = 0;
  for (uint16_t seq : {65534, 65535, 1, 2}) stats.on_packet(seq, 0, t += 1000, 10);  // 0 is lost
  auto b = stats.make_block(t);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ssrc, 7u);
  EXPECT_EQ(b->extended_highest_sequence, 65536u + 2u);
  EXPECT_EQ(b->cumulative_lost, 1);
  EXPECT_EQ(b->fraction_lost, 256 / 5);
  EXPECT_EQ(stats.packets_received(), 4u);
  EXPECT_EQ(stats.bytes_received(), 40u);

  // A late arrival of 0 and a duplicate of 2: more arrived than expected in this interval.
  stats.on_packet(0, 0, t += 1000, 10);
  stats.on_packet(2, 0, t += 1000, 10);
  b = stats.make_block(t);
  EXPECT_EQ(b->cumulative_lost, -1);  // RFC 3550 counts duplicates; the field is signed
  EXPECT_EQ(b->fraction_lost, 0);
}

TEST(ReceiveStatistics, AFarOlderPacketDoesNotLowerTheBase) {
  rtp::ReceiveStatistics stats(7, 90000);
  int64_t t = 0;
  for (uint16_t seq = 30000; seq < 30010; ++seq) stats.on_packet(seq, 0, t += 1000, 10);
  stats.on_packet(29995, 0, t += 1000, 10);  // reordered: counts, and 5 are still missing behind it
  EXPECT_EQ(stats.cumulative_lost(), 4);
  stats.on_packet(1000, 0, t += 1000, 10);  // 29 000 back: a stale or made-up packet
  EXPECT_EQ(stats.cumulative_lost(), 3);
  auto b = stats.make_block(t);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cumulative_lost, 3);
}

TEST(ReceiveStatistics, JitterAndTheSenderReportEcho) {
  rtp::ReceiveStatistics steady(1, 90000), shaky(2, 90000);
  for (int i = 0; i < 50; ++i) {
    steady.on_packet(uint16_t(i), uint32_t(i * 3000), i * 33333 + 100000, 1);
    // every other packet 10 ms late: 900 RTP units of transit difference
    shaky.on_packet(uint16_t(i), uint32_t(i * 3000), i * 33333 + 100000 + (i % 2) * 10000, 1);
  }
  EXPECT_LE(steady.jitter(), 1u);
  EXPECT_GT(shaky.jitter(), 800u);
  EXPECT_LT(shaky.jitter(), 1000u);

  rtp::SenderReport sr{1, (uint64_t(1000) << 32) | 0x80000000u, 0, 0, 0, {}};
  steady.on_sender_report(sr, 5000000);
  auto b = steady.make_block(5500000);
  EXPECT_EQ(b->last_sr, rtp::ntp_compact(sr.ntp_time));
  EXPECT_EQ(b->delay_since_last_sr, 65536u / 2);  // half a second
}

TEST(NackGenerator, AsksOncePerRoundTripUntilTheRetriesRunOut) {
  rtp::NackGenerator gen({.max_missing = 1000, .max_age_packets = 1000, .max_retries = 3, .default_rtt_ms = 100});
  for (uint16_t seq : {65533, 65534, 1, 2}) gen.on_packet(seq);  // 65535 and 0 missing, across the wrap
  EXPECT_EQ(gen.due(0), (std::vector<uint16_t>{65535, 0}));
  EXPECT_TRUE(gen.due(50000).empty());  // within the RTT
  gen.on_packet(0);                     // the resend arrived
  EXPECT_EQ(gen.due(100000), (std::vector<uint16_t>{65535}));
  gen.set_rtt_ms(20);
  EXPECT_EQ(gen.due(120000), (std::vector<uint16_t>{65535}));
  EXPECT_TRUE(gen.due(140000).empty());  // third retry spent: forgotten
  EXPECT_EQ(gen.missing(), 0u);
  EXPECT_FALSE(gen.take_keyframe_needed());
}

TEST(NackGenerator, OverflowAsksForAKeyFrameAndOldLossesAge) {
  rtp::NackGenerator gen({.max_missing = 100, .max_age_packets = 50, .max_retries = 10, .default_rtt_ms = 100});
  gen.on_packet(0);
  gen.on_packet(500);  // 499 missing: more than the list holds
  EXPECT_EQ(gen.missing(), 0u);
  EXPECT_TRUE(gen.take_keyframe_needed());
  EXPECT_FALSE(gen.take_keyframe_needed());
  gen.on_packet(510);  // 501..509 missing
  EXPECT_EQ(gen.missing(), 9u);
  gen.on_packet(555);  // 511..554 missing; 501..504 are now more than 50 behind
  EXPECT_EQ(gen.due(0).front(), 505);
}

// Arrival times rebuilt from the feedback as its reader does: reference time plus the running
// sum of deltas.
std::vector<std::optional<int64_t>> arrivals(const std::vector<rtp::TransportFeedback>& fbs) {
  std::vector<std::optional<int64_t>> out;
  for (const auto& fb : fbs) {
    int64_t t = int64_t(fb.reference_time_64ms) * rtp::kTwccReferenceTickUs;
    for (const auto& p : fb.packets) {
      if (p.received) t += p.delta_us;
      out.push_back(p.received ? std::optional<int64_t>(t) : std::nullopt);
    }
  }
  return out;
}

TEST(TwccFeedbackGenerator, ReportsEveryPacketOnceWithArrivalTimes) {
  rtp::TwccFeedbackGenerator gen(0xAA);
  EXPECT_TRUE(gen.build().empty());
  const int64_t base = 3000000;
  // 65534, 65535, (0 lost), 1 reordered before 2? no: 2 arrives before 1.
  gen.on_packet(65534, base, 5);
  gen.on_packet(65535, base + 1300, 5);
  gen.on_packet(2, base + 5000, 5);
  gen.on_packet(1, base + 4000, 5);
  auto fbs = gen.build();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].base_sequence, 65534);
  EXPECT_EQ(fbs[0].media_ssrc, 5u);
  auto times = arrivals(fbs);
  const std::optional<int64_t> expected[] = {base, base + 1300, std::nullopt, base + 4000, base + 5000};
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(times[i].has_value(), expected[i].has_value()) << i;
    if (times[i]) {
      EXPECT_NEAR(double(*times[i]), double(*expected[i]), 125.0) << i;
    }
  }
  // The feedback survives the wire.
  auto wire = rtp::parse_rtcp(rtp::serialize_rtcp({fbs[0]}));
  ASSERT_TRUE(wire);
  EXPECT_EQ(std::get<rtp::TransportFeedback>(wire->front()), fbs[0]);

  // The next message starts after the last one; the lost 0 arriving late is not reported again.
  gen.on_packet(0, base + 9000, 5);
  gen.on_packet(3, base + 9000, 5);
  fbs = gen.build();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].base_sequence, 3);
  EXPECT_EQ(fbs[0].packets.size(), 1u);
  EXPECT_EQ(fbs[0].feedback_count, 1);
}

TEST(TwccFeedbackGenerator, SplitsWhenDeltasOrSizeOutgrowOneMessage) {
  rtp::TwccFeedbackGenerator gen(1);
  gen.on_packet(10, 1000000, 5);
  gen.on_packet(11, 1000000 + 9000000, 5);  // 9 s later: past 16 bits of 250 us ticks
  for (uint16_t s = 12; s < 1012; ++s) gen.on_packet(s, 10000000 + s * 1000, 5);
  auto fbs = gen.build();
  ASSERT_GE(fbs.size(), 3u);
  EXPECT_EQ(fbs[0].packets.size(), 1u);
  EXPECT_EQ(fbs[1].base_sequence, 11);
  size_t total = 0;
  for (const auto& fb : fbs) {
    total += fb.packets.size();
    EXPECT_LE(fb.packets.size(), 400u);
    EXPECT_LE(rtp::serialize_rtcp({fb}).size(), 1200u);
  }
  EXPECT_EQ(total, 1002u);
  auto times = arrivals(fbs);
  EXPECT_NEAR(double(*times[1]), 10000000.0, 125.0);
  EXPECT_NEAR(double(*times.back()), 10000000.0 + 1011 * 1000.0, 125.0);
}

// The peer picks the numbers: a jump of 30000 must not become 30000 loss reports.
TEST(TwccFeedbackGenerator, BoundsWhatOneBuildCovers) {
  rtp::TwccFeedbackGenerator gen(1);
  gen.on_packet(0, 1000000, 5);
  gen.on_packet(30000, 1001000, 5);
  gen.on_packet(60000, 1002000, 5);
  auto fbs = gen.build();
  size_t statuses = 0;
  for (const auto& fb : fbs) statuses += fb.packets.size();
  EXPECT_LE(statuses, 3200u);
  ASSERT_FALSE(fbs.empty());
  EXPECT_TRUE(fbs.back().packets.back().received);
  EXPECT_EQ(fbs.back().packets.back().sequence_number, 60000);
  gen.on_packet(60001, 1003000, 5);
  fbs = gen.build();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].base_sequence, 60001);
}

TEST(KeyframeRequestInterceptor, ReducesBatchesToPliAndFir) {
  rtp::KeyframeRequestInterceptor k;
  k.handle_read(rtp::RtcpBatch{rtp::ReceiverReport{1, {}}, rtp::Pli{1, 2}});
  k.handle_read(rtp::RtcpBatch{rtp::ReceiverReport{1, {}}, rtp::GenericNack{1, 2, {5}}});  // nothing queued
  k.handle_read(rtp::RtcpBatch{rtp::Pli{1, 2}, rtp::Fir{1, {{2, 1}}}});
  rtp::RtpPacket rtp_in;
  rtp_in.sequence_number = 77;
  k.handle_read(rtp_in);

  auto first = k.next_read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::get<rtp::RtcpBatch>(*first) == (rtp::RtcpBatch{rtp::Pli{1, 2}}));
  auto second = std::get<rtp::RtcpBatch>(*k.next_read());
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(std::get<rtp::RtpPacket>(*k.next_read()).sequence_number, 77);
  EXPECT_FALSE(k.next_read());

  k.handle_write(rtp::RtcpBatch{rtp::ReceiverReport{1, {}}});
  EXPECT_EQ(std::get<rtp::RtcpBatch>(*k.next_write()).size(), 1u);  // outbound untouched
  EXPECT_FALSE(k.next_write());
}

}  // namespace
