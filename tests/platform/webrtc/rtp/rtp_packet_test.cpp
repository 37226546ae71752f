/*
 * Tests RTP packet parsing and serialization: header fields, CSRCs, one-byte and two-byte header
 * extensions, extension blocks of other profiles kept as raw bytes, and RTP padding. Where the
 * wire form is fixed, round trips must give back the exact bytes. The serializer picks the
 * extension form from the ids and data sizes present. Truncated or malformed input yields no
 * packet, except that a padding byte followed by a length ends the extension block and the packet
 * is kept.
 */
#include "platform/webrtc/rtp/rtp_packet.hpp"

#include <gtest/gtest.h>

#include "tests/platform/webrtc/rtp/bytes.hpp"

namespace rtp = molvex_platform::webrtc::rtp;
using molvex_test::bytes;

namespace {

// V=2 X=1 CC=1, M=1 PT=102, seq 0x1234, ts 0xDEADBEEF, SSRC, one CSRC, a one-byte extension
// block (id 1, 2 bytes, one padding byte), then a 3-byte payload.
const rtp::Bytes kOneByte = bytes({0x91, 0xE6, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44,
                                   0x55, 0x66, 0x77, 0x88, 0xBE, 0xDE, 0x00, 0x01, 0x11, 0xAA, 0xBB, 0x00,
                                   0x01, 0x02, 0x03});
// The offset is the 12-byte fixed header, plus 4 bytes for the one CSRC, plus 8 for the extension
// block (a 4-byte block header and one word). Any prefix of at least 24 bytes parses, with only
// the payload shortened.
constexpr size_t kOneByteHeaderEnd = 24;

TEST(RtpPacket, ParsesAndWritesOneByteExtensions) {
  auto p = rtp::parse_rtp(kOneByte);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 102);
  EXPECT_EQ(p->sequence_number, 0x1234);
  EXPECT_EQ(p->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p->ssrc, 0x11223344u);
  EXPECT_EQ(p->csrcs, (std::vector<uint32_t>{0x55667788u}));
  ASSERT_EQ(p->extensions.size(), 1u);
  EXPECT_EQ(p->extension(1)->data, bytes({0xAA, 0xBB}));
  EXPECT_FALSE(p->two_byte_extensions);
  EXPECT_EQ(p->payload, bytes({1, 2, 3}));
  // Serializing again must give the original bytes, including the padding byte that rounds the
  // extension block up to a whole word.
  EXPECT_EQ(rtp::serialize_rtp(*p), kOneByte);
}

TEST(RtpPacket, TwoByteExtensionsAndPadding) {
  // Profile 0x1000: id 20 with no data, padding byte, id 3 with 2 bytes, one padding byte; then a
  // 2-byte payload and 3 bytes of RTP padding.
  const auto wire = bytes({0xB0, 0x60, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3, 0x10, 0x00, 0x00, 0x02, 20, 0, 0, 3, 2,
                           0xCC, 0xDD, 0, 0xEE, 0xFF, 0, 0, 3});
  auto p = rtp::parse_rtp(wire);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->two_byte_extensions);
  ASSERT_EQ(p->extensions.size(), 2u);
  EXPECT_TRUE(p->extension(20)->data.empty());
  EXPECT_EQ(p->extension(3)->data, bytes({0xCC, 0xDD}));
  EXPECT_EQ(p->payload, bytes({0xEE, 0xFF}));
  EXPECT_EQ(p->padding_size, 3);
  // The round trip is compared field by field, not byte by byte, so the layout of padding inside
  // the two-byte block is not pinned here.
  auto again = rtp::parse_rtp(*rtp::serialize_rtp(*p));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->extensions.size(), 2u);
  EXPECT_EQ(again->payload, p->payload);
  EXPECT_EQ(again->padding_size, 3);
}

TEST(RtpPacket, ChoosesTheExtensionForm) {
  rtp::RtpPacket p;
  p.payload = bytes({9});
  p.set_extension(4, bytes({0, 1}));
  // With no CSRCs, byte 12 is the first byte of the extension profile, right after the fixed
  // header. 0xBE there marks the one-byte form and 0x10 the two-byte form.
  EXPECT_EQ(rtp::serialize_rtp(p)->at(12), std::byte{0xBE});
  p.set_extension(4, rtp::Bytes(17, std::byte{1}));  // 17 bytes: two-byte form only
  EXPECT_EQ(rtp::serialize_rtp(p)->at(12), std::byte{0x10});
  p.set_extension(4, bytes({7}));
  p.set_extension(15, bytes({7}));  // id 15: two-byte form only
  auto wire = rtp::serialize_rtp(p);
  EXPECT_EQ(wire->at(12), std::byte{0x10});
  // Parsing the output back confirms that id 15 survives in the two-byte form.
  EXPECT_EQ(rtp::parse_rtp(*wire)->extension(15)->data, bytes({7}));
  p.remove_extension(15);
  EXPECT_EQ(p.extensions.size(), 1u);

  // Sixteen CSRCs do not fit the 4-bit CSRC count, so serialization returns nothing instead of
  // writing a wrong count.
  p.csrcs.assign(16, 1);
  EXPECT_FALSE(rtp::serialize_rtp(p));
}

TEST(RtpPacket, OtherExtensionProfilesAreKeptRaw) {
  const auto wire = bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAB, 0xCD, 0, 1, 1, 2, 3, 4, 0x55});
  auto p = rtp::parse_rtp(wire);
  // Profile 0xABCD is neither the one-byte nor the two-byte form, so the whole block is kept in
  // raw_extension and written back unchanged.
  ASSERT_TRUE(p && p->raw_extension);
  EXPECT_EQ(p->raw_extension->profile, 0xABCD);
  EXPECT_EQ(p->payload, bytes({0x55}));
  EXPECT_EQ(rtp::serialize_rtp(*p), wire);
}

TEST(RtpPacket, TruncatedPacketsAreDropped) {
  // The loop runs up to and including the full length, so both the last refused prefix and the
  // complete packet are checked.
  for (size_t n = 0; n <= kOneByte.size(); ++n) {
    auto p = rtp::parse_rtp(rtp::ByteView(kOneByte).first(n));
    EXPECT_EQ(p.has_value(), n >= kOneByteHeaderEnd) << n;
  }
}

TEST(RtpPacket, MalformedPacketsAreDropped) {
  struct Case {
    const char* why;
    rtp::Bytes wire;
  };
  const Case cases[] = {
      {"version 1", bytes({0x40, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1})},
      {"version 0", bytes({0x00, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1})},
      {"15 CSRCs announced, one present", bytes({0x8F, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4})},
      {"padding count 0", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0})},
      {"padding longer than the payload", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 3})},
      {"padding bit without bytes", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3})},
      {"extension block longer than the packet", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0})},
      {"extension element past its block", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3})},
      {"two-byte element past its block", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x10, 0x00, 0, 1, 5, 9, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(rtp::parse_rtp(c.wire)) << c.why;

  // A padding byte with a length ends the block (libwebrtc reads it so); the packet stays.
  auto p = rtp::parse_rtp(bytes({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 2, 0x20, 7, 0x01, 0x10, 8, 0, 0, 0, 0x42}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->extensions.size(), 1u);
  EXPECT_EQ(p->payload, bytes({0x42}));
}

}  // namespace
