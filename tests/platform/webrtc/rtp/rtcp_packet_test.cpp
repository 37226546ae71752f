/*
 * Checks RTCP parsing and serialization against wire bytes written out by hand. Each golden must
 * parse to its struct and serialize back to the same bytes, both alone and joined into one
 * compound. A framing error anywhere refuses the whole compound. A well framed packet whose body
 * its type cannot hold is dropped, and its neighbours are kept. Further cases cover unknown types,
 * NACK bitmask packing, saturation of values too wide for their field, and which feedback counts
 * as a keyframe request.
 */
#include "platform/webrtc/rtp/rtcp_packet.hpp"

#include <gtest/gtest.h>

#include "tests/platform/webrtc/rtp/bytes.hpp"

namespace rtp = molvex_platform::webrtc::rtp;
using molvex_test::bytes;

namespace {

// Wire layouts from RFC 3550 section 6.4/6.5/6.6, RFC 4585 section 6.2.1/6.3.1, RFC 5104 section
// 4.3.1 and draft-alvestrand-rmcat-remb-03 section 2.2, written out byte by byte.
struct Golden {
  const char* name;
  rtp::Bytes wire;
  rtp::RtcpPacket packet;
};

// The list is built fresh on every call, so each test owns its copies. Each entry holds exactly
// one packet, which GoldenBytesBothWays relies on when it expects a batch of size 1.
std::vector<Golden> goldens() {
  return {
      {"SR without blocks",
       bytes({0x80, 0xC8, 0, 6, 0, 0, 0, 1, 0xE7, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 5, 0, 0, 0x04, 0}),
       rtp::SenderReport{1, 0xE700000080000000ull, 0x1000, 5, 1024, {}}},
      {"RR with one block, cumulative lost -1",
       bytes({0x81, 0xC9, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0x40, 0xFF, 0xFF, 0xFF, 0, 1, 0, 5, 0, 0, 0, 0x20,
              0x12, 0x34, 0x56, 0x78, 0, 1, 0, 0}),
       rtp::ReceiverReport{1, {rtp::ReportBlock{2, 0x40, -1, 0x10005, 0x20, 0x12345678, 0x10000}}}},
      {"SDES CNAME", bytes({0x81, 0xCA, 0, 3, 0, 0, 0, 1, 1, 4, 'a', 'b', 'c', 'd', 0, 0}),
       rtp::Sdes{{rtp::SdesChunk{1, "abcd"}}}},
      {"BYE with reason", bytes({0x81, 0xCB, 0, 2, 0, 0, 0, 1, 3, 'b', 'y', 'e'}), rtp::Bye{{1}, "bye"}},
      {"generic NACK 100, 101, 103", bytes({0x81, 0xCD, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0, 5}),
       rtp::GenericNack{1, 2, {100, 101, 103}}},
      {"PLI", bytes({0x81, 0xCE, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}), rtp::Pli{1, 2}},
      {"FIR", bytes({0x84, 0xCE, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 7, 0, 0, 0}),
       rtp::Fir{1, {rtp::Fir::Entry{2, 7}}}},
      {"REMB 1 Mbit/s", bytes({0x8F, 0xCE, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0B, 0xD0, 0x90, 0, 0, 0, 2}),
       rtp::Remb{1, 1000000, {2}}},
  };
}

// Checks both directions for every golden: parsing must give one packet equal to the struct, and
// serializing that struct alone must give back the exact bytes, so field order and padding are
// pinned both ways.
TEST(RtcpPacket, GoldenBytesBothWays) {
  for (const auto& g : goldens()) {
    auto batch = rtp::parse_rtcp(g.wire);
    ASSERT_TRUE(batch) << g.name;
    ASSERT_EQ(batch->size(), 1u) << g.name;
    EXPECT_TRUE(batch->front() == g.packet) << g.name;
    EXPECT_EQ(rtp::serialize_rtcp({g.packet}), g.wire) << g.name;
  }
}

// The goldens joined into one compound must parse back in the same order and serialize to the same
// bytes, so each packet's length field has to lead the parser exactly to the next header.
TEST(RtcpPacket, CompoundOfEveryGolden) {
  rtp::Bytes compound;
  rtp::RtcpBatch expected;
  for (const auto& g : goldens()) {
    compound.insert(compound.end(), g.wire.begin(), g.wire.end());
    expected.push_back(g.packet);
  }
  auto batch = rtp::parse_rtcp(compound);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(*batch == expected);
  EXPECT_EQ(rtp::serialize_rtcp(expected), compound);
}

// In every case here the packet boundaries cannot be trusted, so parse_rtcp returns no batch at
// all rather than the packets it read before the fault.
TEST(RtcpPacket, BrokenFramingDropsTheCompound) {
  const auto pli = bytes({0x81, 0xCE, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2});
  auto with = [&](std::initializer_list<int> tail) {
    auto out = pli;
    auto more = bytes(tail);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  struct Case {
    const char* why;
    rtp::Bytes wire;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three stray bytes after a packet", with({0x80, 0xC8, 0})},
      {"length past the end", bytes({0x81, 0xCE, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"version 1", bytes({0x41, 0xCE, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"padding on a packet that is not last", [&] {
         auto out = bytes({0xA1, 0xCE, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4});
         out.insert(out.end(), pli.begin(), pli.end());
         return out;
       }()},
      {"padding count 0", bytes({0xA1, 0xCE, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0})},
      {"padding count larger than the body", bytes({0xA1, 0xCE, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 99})},
  };
  for (const auto& c : cases) EXPECT_FALSE(rtp::parse_rtcp(c.wire)) << c.why;
  // Padding on the last packet is fine.
  auto padded = rtp::parse_rtcp(with({0xA1, 0xCE, 0, 3, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 4}));
  // The padded packet comes last, after the plain PLI. Its padding count of 4 removes only its
  // final word and leaves a full PLI body, so both packets come back.
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 2u);

  // Every prefix of a valid PLI must be refused, from 1 byte up to 11 of its 12 bytes, so a cut
  // header or body never yields a packet.
  for (size_t n = 1; n < pli.size(); ++n) EXPECT_FALSE(rtp::parse_rtcp(rtp::ByteView(pli).first(n))) << n;
}

// Well framed but a body its type cannot hold: that packet is left out, the rest is kept.
TEST(RtcpPacket, MalformedBodiesAreLeftOut) {
  struct Case {
    const char* why;
    rtp::Bytes wire;
  };
  const Case cases[] = {
      {"RR announcing two blocks with room for one",
       bytes({0x82, 0xC9, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"SR shorter than its sender info", bytes({0x80, 0xC8, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"NACK without FCI", bytes({0x81, 0xCD, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"PLI without media SSRC", bytes({0x81, 0xCE, 0, 1, 0, 0, 0, 1})},
      {"FIR with half an entry", bytes({0x84, 0xCE, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2})},
      {"SDES item past the end", bytes({0x81, 0xCA, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'})},
      {"SDES without the null item", bytes({0x81, 0xCA, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'})},
      {"BYE reason past the end", bytes({0x81, 0xCB, 0, 2, 0, 0, 0, 1, 9, 'b', 'y', 'e'})},
      {"REMB listing more SSRCs than it holds",
       bytes({0x8F, 0xCE, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0x0B, 0xD0, 0x90})},
      {"transport-cc without chunks", bytes({0x8F, 0xCD, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 0})},
  };
  const auto pli = bytes({0x81, 0xCE, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2});
  // Each malformed packet is followed by a valid PLI. The batch must hold only that PLI, which
  // shows the bad packet was skipped through its length field while the framing of what follows
  // was kept.
  for (const auto& c : cases) {
    auto wire = c.wire;
    wire.insert(wire.end(), pli.begin(), pli.end());
    auto batch = rtp::parse_rtcp(wire);
    ASSERT_TRUE(batch) << c.why;
    ASSERT_EQ(batch->size(), 1u) << c.why;
    EXPECT_TRUE(std::holds_alternative<rtp::Pli>(batch->front())) << c.why;
  }
}

// Types the parser does not model come back as UnknownRtcp holding the packet type and the
// count/format field. Serializing them writes nothing, so a batch of only such packets comes out
// empty.
TEST(RtcpPacket, UnknownTypesAreNamedNotDropped) {
  auto batch = rtp::parse_rtcp(bytes({0x80, 0xCF, 0, 1, 1, 2, 3, 4, 0x83, 0xCE, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_TRUE(std::get<rtp::UnknownRtcp>((*batch)[0]) == (rtp::UnknownRtcp{207, 0}));
  EXPECT_TRUE(std::get<rtp::UnknownRtcp>((*batch)[1]) == (rtp::UnknownRtcp{206, 3}));
  EXPECT_TRUE(rtp::serialize_rtcp(*batch).empty());
}

TEST(RtcpPacket, NackPackingAcrossWrapAndGaps) {
  // The input runs across the sequence wrap and repeats 40. The expected list keeps wire order
  // with the repeat gone, so it is the order the packing produced, not a sort.
  rtp::GenericNack nack{1, 2, {65534, 65535, 0, 5, 40, 40, 41, 57}};
  auto batch = rtp::parse_rtcp(rtp::serialize_rtcp({nack}));
  ASSERT_TRUE(batch);
  // 65534 takes 65535, 0 and 5 in its mask; 40 repeats once; 57 is 17 past 40 and opens a pair.
  EXPECT_EQ(std::get<rtp::GenericNack>(batch->front()).lost, (std::vector<uint16_t>{65534, 65535, 0, 5, 40, 41, 57}));
}

TEST(RtcpPacket, ClampsWhatFieldsCannotCarry) {
  // Values too wide for their field saturate instead of wrapping. Cumulative lost is a signed
  // 24-bit field, so -10,000,000 and +10,000,000 come back as -0x800000 and 0x7fffff.
  rtp::ReceiverReport rr{1, {rtp::ReportBlock{2, 0, -10000000, 0, 0, 0, 0}, rtp::ReportBlock{3, 0, 10000000, 0, 0, 0, 0}}};
  auto back = std::get<rtp::ReceiverReport>(rtp::parse_rtcp(rtp::serialize_rtcp({rr}))->front());
  EXPECT_EQ(back.reports[0].cumulative_lost, -0x800000);
  EXPECT_EQ(back.reports[1].cumulative_lost, 0x7fffff);

  rtp::Remb remb{1, 123456789012ull, {}};
  auto r = std::get<rtp::Remb>(rtp::parse_rtcp(rtp::serialize_rtcp({remb}))->front());
  EXPECT_LE(r.bitrate_bps, remb.bitrate_bps);
  EXPECT_GT(r.bitrate_bps, remb.bitrate_bps - (remb.bitrate_bps >> 17));  // 18-bit mantissa precision

  // Exponent 52 with a 16-bit mantissa would pass 64 bits: the rate saturates, and survives a
  // round trip unchanged (found by the RTCP fuzzer).
  auto huge = rtp::parse_rtcp(bytes({0x8F, 0xCE, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0xD0, 0x90, 0, 0, 0, 0, 2}));
  ASSERT_TRUE(huge);
  const auto& h = std::get<rtp::Remb>(huge->front());
  // An 18-bit mantissa of all ones shifted by 46 fills exactly 64 bits (18 + 46 = 64), the largest
  // rate that can be held, so it is where the parser saturates.
  EXPECT_EQ(h.bitrate_bps, uint64_t{0x3ffff} << 46);
  // Serializing that ceiling must pick a mantissa and exponent that parse back to the same value,
  // so the saturation is stable across repeated round trips.
  EXPECT_EQ(std::get<rtp::Remb>(rtp::parse_rtcp(rtp::serialize_rtcp({h}))->front()).bitrate_bps, h.bitrate_bps);
}

// Default-constructed PLI and FIR already count as keyframe requests, so the check depends on the
// alternative held rather than its fields. A NACK does not count.
TEST(RtcpPacket, KeyframeRequests) {
  EXPECT_TRUE(rtp::is_keyframe_request(rtp::Pli{}));
  EXPECT_TRUE(rtp::is_keyframe_request(rtp::Fir{}));
  EXPECT_FALSE(rtp::is_keyframe_request(rtp::GenericNack{}));
}

}  // namespace
