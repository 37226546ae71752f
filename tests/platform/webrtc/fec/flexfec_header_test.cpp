/*
 * Checks the FlexFEC header codec against fixed byte layouts. write_flexfec_header turns the
 * protected offsets into a mask with K bits, and parse_flexfec_header must read every field back,
 * with R and F cleared. Headers with R or F set, more than one SSRC, a cut or empty mask, or no K
 * bit ending the mask are refused. Buffers are sized by flexfec_header_bytes before each write.
 */
#include "platform/webrtc/fec/flexfec.hpp"

#include <gtest/gtest.h>

namespace molvex_platform::webrtc {
namespace {

// Mask bits as the usual ULPFEC-style bitmap (bit i = sequence base + i, most significant first),
// and the FlexFEC mask bytes with K bits that libwebrtc's own writer produces for it.
struct MaskCase {
  std::vector<std::uint8_t> ulpfec_mask;
  std::vector<std::uint8_t> flexfec_mask;
};

// Lists the set bits of a bitmap as offsets, starting from the most significant bit of byte 0:
// {0x80, 0x01} gives {0, 15}.
std::vector<std::uint16_t> offsets_of(const std::vector<std::uint8_t>& mask) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < mask.size() * 8; ++i)
    if (mask[i / 8] & (0x80 >> (i % 8))) out.push_back(static_cast<std::uint16_t>(i));
  return out;
}

TEST(FlexfecHeaderTest, MasksMatchTheLayoutChromiumReads) {
  const MaskCase cases[] = {
      {{0x11, 0x02}, {0x88, 0x81}},                                                // K0 set: 15 bits
      {{0x91, 0x02, 0x08, 0x44, 0x00, 0x84}, {0x48, 0x81, 0x82, 0x11, 0x00, 0x21}},  // K1 set: 46 bits
      {{0x22, 0x22, 0x44, 0x44, 0x44, 0x41},
       {0x11, 0x11, 0x11, 0x11, 0x11, 0x10, 0xa0, 0, 0, 0, 0, 0, 0, 0}},             // K2 set: 109 bits
  };
  for (const auto& c : cases) {
    FlexfecHeader header;
    header.recovery_byte0 = 0xff;  // R and F must come out clear whatever the XOR gave
    header.recovery_byte1 = 0x66;
    header.length_recovery = 0x1234;
    header.timestamp_recovery = 0xdeadbeef;
    header.protected_ssrc = 0x01020304;
    header.sequence_base = 0xfffe;
    header.offsets = offsets_of(c.ulpfec_mask);
    // The size comes from the offsets alone, and the assert fixes 18 bytes before the mask, so a
    // 2-byte mask gives 20.
    std::vector<std::byte> wire(flexfec_header_bytes(header.offsets));
    ASSERT_EQ(wire.size(), 18 + c.flexfec_mask.size());
    write_flexfec_header(header, wire);
    for (std::size_t i = 0; i < c.flexfec_mask.size(); ++i)
      EXPECT_EQ(std::to_integer<int>(wire[18 + i]), c.flexfec_mask[i]) << "mask byte " << i;
    // Byte 0 holds recovery_byte0 with its top two bits, R and F, cleared, so 0xff becomes 0x3f.
    EXPECT_EQ(std::to_integer<int>(wire[0]), 0x3f);
    EXPECT_EQ(std::to_integer<int>(wire[8]), 1) << "SSRCCount";

    auto parsed = parse_flexfec_header(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->offsets, header.offsets);
    EXPECT_EQ(parsed->header_bytes, wire.size());
    EXPECT_EQ(parsed->recovery_byte0, 0x3f);
    EXPECT_EQ(parsed->recovery_byte1, 0x66);
    EXPECT_EQ(parsed->length_recovery, 0x1234);
    EXPECT_EQ(parsed->timestamp_recovery, 0xdeadbeefu);
    EXPECT_EQ(parsed->protected_ssrc, 0x01020304u);
    EXPECT_EQ(parsed->sequence_base, 0xfffe);
  }
}

TEST(FlexfecHeaderTest, HeadersLibwebrtcDropsAreRefused) {
  FlexfecHeader good;
  good.protected_ssrc = 7;
  good.offsets = {0, 1, 2};
  std::vector<std::byte> base(20);
  write_flexfec_header(good, base);
  // The base header parses, so each case below is refused for its single change.
  ASSERT_TRUE(parse_flexfec_header(base));

  auto with = [&](auto change) {
    auto copy = base;
    change(copy);
    return copy;
  };
  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"R bit", with([](auto& w) { w[0] |= std::byte{0x80}; })},
      {"F bit", with([](auto& w) { w[0] |= std::byte{0x40}; })},
      {"two SSRCs", with([](auto& w) { w[8] = std::byte{2}; })},
      {"cut before the mask", std::vector<std::byte>(base.begin(), base.begin() + 19)},
      {"K0 clear, second word missing", with([](auto& w) { w[18] &= std::byte{0x7f}; })},
      {"empty mask", with([](auto& w) { w[18] = std::byte{0x80}; w[19] = std::byte{0}; })},
      {"all K bits clear", [] {
         // A 32-byte buffer is the longest layout above, 18 bytes plus 14 mask bytes. Only the
         // SSRC count and the lowest bit of byte 19 are set, so no K bit ever ends the mask.
         std::vector<std::byte> w(32);
         w[8] = std::byte{1};
         w[19] = std::byte{1};
         return w;
       }()},
  };
  for (const auto& [name, wire] : cases) EXPECT_FALSE(parse_flexfec_header(wire)) << name;
}

}  // namespace
}  // namespace molvex_platform::webrtc
