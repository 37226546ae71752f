#include "platform/webrtc/rtp/transport_feedback.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/sent_packet_log.hpp"
#include "platform/webrtc/rtp/twcc_feedback.hpp"
#include "tests/platform/webrtc/rtp/bytes.hpp"

namespace rtp = molvex_platform::webrtc::rtp;
using molvex_test::bytes;

namespace {

using Packet = rtp::TransportFeedback::Packet;

TEST(TransportFeedback, GoldenBytes) {
  // base 100, 3 statuses: small delta +250 us, lost, large delta -250 us; reference 1 (64 ms),
  // feedback count 5. One 2-bit status vector chunk 0xD200, deltas 01 FFFF, 3 bytes of padding.
  const auto wire = bytes({0x8F, 0xCD, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0, 3, 0, 0, 1, 5, 0xD2, 0x00, 0x01, 0xFF,
                           0xFF, 0, 0, 0});
  rtp::TransportFeedback fb{1, 2, 100, 1, 5, {Packet{100, true, 250}, Packet{101, false, 0}, Packet{102, true, -250}}};
  EXPECT_EQ(rtp::serialize_rtcp({fb}), wire);
  auto batch = rtp::parse_rtcp(wire);
  ASSERT_TRUE(batch && batch->size() == 1);
  EXPECT_EQ(std::get<rtp::TransportFeedback>(batch->front()), fb);
}

// Chunk examples from the draft, section 3.1.3 and 3.1.4.
TEST(TransportFeedback, ReadsTheDraftsChunkExamples) {
  // Run length chunk "0 00 0000011011101": 221 packets not received... then a 1-bit vector
  // "1 0 11100 1 000 1 00" is not needed: one run chunk covers the count.
  auto fci = bytes({0, 1, 0, 221, 0, 0, 0, 0, 0x00, 0xDD, 0, 0});
  auto fb = rtp::parse_transport_feedback(1, 2, fci);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->packets.size(), 221u);
  EXPECT_FALSE(fb->packets.back().received);
  EXPECT_EQ(fb->packets.back().sequence_number, 221);

  // Status vector chunk "1 0 10011000000000" (1-bit symbols): received, lost, lost, received, received.
  fci = bytes({0, 10, 0, 5, 0xFF, 0xFF, 0xFF, 0, 0xA6, 0x00, 4, 8, 12, 0});
  fb = rtp::parse_transport_feedback(1, 2, fci);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->reference_time_64ms, -1);
  ASSERT_EQ(fb->packets.size(), 5u);
  const bool received[] = {true, false, false, true, true};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fb->packets[i].received, received[i]) << i;
  EXPECT_EQ(fb->packets[0].delta_us, 1000);
  EXPECT_EQ(fb->packets[3].delta_us, 2000);
  EXPECT_EQ(fb->packets[4].delta_us, 3000);
}

TEST(TransportFeedback, RoundTripsMixedPatterns) {
  rtp::TransportFeedback fb{7, 9, 65530, -3, 255, {}};
  uint16_t seq = fb.base_sequence;
  auto add = [&](bool received, int64_t delta_us) { fb.packets.push_back(Packet{seq++, received, delta_us}); };
  for (int i = 0; i < 20; ++i) add(true, 250 * (i % 5));   // long run of small deltas, then a vector
  for (int i = 0; i < 30; ++i) add(false, 0);              // run of losses across the wrap
  for (int i = 0; i < 10; ++i) add(true, i % 2 ? -1000 : 70000);  // large deltas
  for (int i = 0; i < 9000; ++i) add(i % 3 == 0, 0);       // longer than one run chunk can carry
  add(true, 8191750);                                      // the largest positive delta
  auto fci = rtp::write_transport_feedback_fci(fb);
  ASSERT_TRUE(fci);
  EXPECT_EQ(fci->size() % 4, 0u);
  auto back = rtp::parse_transport_feedback(7, 9, *fci);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fb);
}

TEST(TransportFeedback, RefusesWhatItCannotWrite) {
  rtp::TransportFeedback fb{1, 2, 10, 0, 0, {}};
  EXPECT_FALSE(rtp::write_transport_feedback_fci(fb));  // no packets
  fb.packets = {Packet{10, true, 100}};
  EXPECT_FALSE(rtp::write_transport_feedback_fci(fb));  // not a multiple of 250 us
  fb.packets = {Packet{10, true, 250 * 40000}};
  EXPECT_FALSE(rtp::write_transport_feedback_fci(fb));  // beyond 16 bits of ticks
  fb.packets = {Packet{11, true, 250}};
  EXPECT_FALSE(rtp::write_transport_feedback_fci(fb));  // does not start at the base
}

TEST(TransportFeedback, AHugeClaimedStatusCountIsRefused) {
  // Eight run-length chunks of 8191 "not received" claim 65 528 packets in 16 bytes.
  auto wire = bytes({0, 1, 0xFF, 0xF8, 0, 0, 0, 0, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF,
                     0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF});
  EXPECT_FALSE(rtp::parse_transport_feedback(1, 2, wire));
  // At the limit it still reads.
  auto at_limit = bytes({0, 1, 0x40, 0x00, 0, 0, 0, 0, 0x1F, 0xFF, 0x1F, 0xFF, 0x00, 0x02, 0, 0});
  auto fb = rtp::parse_transport_feedback(1, 2, at_limit);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->packets.size(), rtp::kMaxFeedbackStatuses);
}

TEST(TransportFeedback, TruncatedFciIsRefused) {
  rtp::TransportFeedback fb{1, 2, 0, 0, 0, {Packet{0, true, 250}, Packet{1, true, 70000}, Packet{2, false, 0}}};
  auto fci = *rtp::write_transport_feedback_fci(fb);
  // header 8 + chunk 2 + deltas 1 + 2 = 13 meaningful bytes
  for (size_t n = 0; n < 13; ++n) EXPECT_FALSE(rtp::parse_transport_feedback(1, 2, rtp::ByteView(fci).first(n))) << n;
  EXPECT_TRUE(rtp::parse_transport_feedback(1, 2, rtp::ByteView(fci).first(13)));
}

// The sender's log against the feedback our own receiver writes: each reported packet comes back
// with its send time, size and kind, its arrival on the receiver's clock or its loss, across the
// wrap of the transport-wide numbers; a packet reported twice (lost, then late) counts once arrived,
// and numbers the log never had are left out.
TEST(SentPacketLog, TurnsFeedbackIntoEachPacketsSendAndArrival) {
  rtp::SentPacketLog log;
  rtp::TwccFeedbackGenerator receiver(7);
  const std::int64_t offset = 5'000'000;  // the receiver's clock runs from elsewhere
  std::uint16_t seq = 65530;
  std::vector<std::int64_t> sent_at;
  for (int i = 0; i < 12; ++i, ++seq) {
    const std::int64_t send = 1'000'000 + i * 1000;
    sent_at.push_back(send);
    log.on_sent(seq, send, 1000 + i, i == 3 ? rtp::SentKind::repair : rtp::SentKind::media);
    if (i == 5) continue;  // lost
    receiver.on_packet(seq, send + offset + 20'000 + i * 500, 1);  // a queue growing by 0.5 ms a packet
  }
  std::vector<rtp::PacketResult> results;
  for (const auto& fb : receiver.build())
    for (const auto& r : log.on_feedback(fb)) results.push_back(r);
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].send_us, sent_at[i]);
    EXPECT_EQ(results[i].wire_bytes, std::size_t(1000 + i));
    EXPECT_EQ(results[i].kind, i == 3 ? rtp::SentKind::repair : rtp::SentKind::media);
    if (i == 5) {
      EXPECT_FALSE(results[i].arrival_us);
      continue;
    }
    ASSERT_TRUE(results[i].arrival_us);
    // Arrivals differ from each other as they did at the receiver (to its 250 us ticks).
    const std::int64_t gap = (*results[i].arrival_us - *results[0].arrival_us) - (i * 1500);
    EXPECT_LE(std::abs(gap), 250);
  }
  // The same feedback again, and feedback for numbers never sent: nothing more.
  rtp::TransportFeedback again;
  again.base_sequence = 65530;
  again.reference_time_64ms = 1;
  again.packets = {Packet{65530, true, 0}};
  EXPECT_TRUE(log.on_feedback(again).empty());
  rtp::TransportFeedback unknown;
  unknown.base_sequence = 40000;
  unknown.packets = {Packet{40000, true, 0}};
  EXPECT_TRUE(log.on_feedback(unknown).empty());
}

// A viewer's forged feedback: the same 16 384 losses again and again, at a rate no receiver sends.
// Each packet is reported lost once, and what the log reads stays a small multiple of what was sent.
TEST(SentPacketLog, ForgedLossesAreReadOnceAndCostNoMoreThanWhatWasSent) {
  rtp::SentPacketLog log;
  for (std::uint16_t seq = 0; seq < 100; ++seq) log.on_sent(seq, seq * 1000, 1200, rtp::SentKind::media);
  rtp::TransportFeedback lost;
  lost.base_sequence = std::uint16_t(99 - 16383);
  for (std::size_t i = 0; i < rtp::kMaxFeedbackStatuses; ++i)
    lost.packets.push_back(Packet{std::uint16_t(lost.base_sequence + i), false, 0});
  rtp::TransportFeedback all_lost;  // the 100 sent, all claimed lost
  all_lost.base_sequence = 0;
  for (std::uint16_t seq = 0; seq < 100; ++seq) all_lost.packets.push_back(Packet{seq, false, 0});
  std::size_t reported = 0;
  for (int i = 0; i < 1000; ++i) {
    reported += log.on_feedback(lost).size();
    reported += log.on_feedback(all_lost).size();
  }
  EXPECT_EQ(reported, 100u);  // each sent packet once
  EXPECT_LE(log.statuses_read(), 100u * rtp::SentPacketLog::kStatusesPerPacket + rtp::SentPacketLog::kCapacity);
  EXPECT_GE(log.refused(), 1900u);
  // A real report of the same packets' late arrival is still read once the allowance grows back.
  for (std::uint16_t seq = 100; seq < 200; ++seq) log.on_sent(seq, seq * 1000, 1200, rtp::SentKind::media);
  rtp::TransportFeedback late;
  late.base_sequence = 50;
  for (std::uint16_t seq = 50; seq < 60; ++seq) late.packets.push_back(Packet{seq, true, 250});
  EXPECT_EQ(log.on_feedback(late).size(), 10u);
  EXPECT_TRUE(log.on_feedback(late).empty());
}

}  // namespace
