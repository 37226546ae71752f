/*
 * Parses and serializes the FlexFEC-03 repair header with one protected SSRC and the k-bit
 * flexible mask. The parser reads the fixed fields first, then one, two or three mask chunks,
 * stopping at the first chunk whose k bit is set, and turns the set bits into offsets. The writer
 * does the reverse and picks the shortest layout that holds the largest offset.
 */
#include "platform/webrtc/rtp/flexfec_header.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {

std::optional<std::pair<FlexfecHeader, size_t>> parse_flexfec_header(ByteView payload) {
  ByteReader r(payload);
  FlexfecHeader h;
  const uint8_t b0 = r.u8();
  h.byte0_recovery = b0 & 0x3f;
  h.byte1_recovery = r.u8();
  h.length_recovery = r.u16();
  h.timestamp_recovery = r.u32();
  const uint8_t ssrc_count = r.u8();
  r.skip(3);
  h.protected_ssrc = r.u32();
  h.sequence_base = r.u16();
  const uint16_t chunk0 = r.u16();
  // All fixed fields are read first and checked together: a short read, R or F set, or an
  // SSRCCount other than 1 rejects the packet.
  if (!r.ok() || (b0 & 0xc0) != 0 || ssrc_count != 1) return std::nullopt;
  for (unsigned i = 0; i < 15; ++i)
    if (chunk0 & (1u << (14 - i))) h.offsets.push_back(uint16_t(i));
  size_t size = 20;
  if ((chunk0 & 0x8000) == 0) {
    const uint32_t chunk1 = r.u32();
    for (unsigned i = 0; i < 31; ++i)
      if (chunk1 & (1u << (30 - i))) h.offsets.push_back(uint16_t(15 + i));
    size = 24;
    if ((chunk1 & 0x80000000u) == 0) {
      const uint64_t chunk2 = r.u64();
      // The third chunk has no successor, so a clear k bit here rejects the header.
      if ((chunk2 >> 63) == 0) return std::nullopt;
      for (unsigned i = 0; i < 63; ++i)
        if (chunk2 & (uint64_t{1} << (62 - i))) h.offsets.push_back(uint16_t(46 + i));
      size = 32;
    }
  }
  // A mask with no bits set protects nothing and is refused.
  if (!r.ok() || h.offsets.empty()) return std::nullopt;
  return std::pair{std::move(h), size};
}

std::optional<Bytes> write_flexfec_header(const FlexfecHeader& h) {
  if (h.offsets.empty()) return std::nullopt;
  const uint16_t last = *std::max_element(h.offsets.begin(), h.offsets.end());
  if (last >= kFlexfecMaxMaskBits) return std::nullopt;
  uint16_t chunk0 = 0;
  uint32_t chunk1 = 0;
  uint64_t chunk2 = 0;
  for (uint16_t o : h.offsets) {
    // Each offset goes into the chunk its range belongs to: offset 20 sets bit 30 - 5 = 25 of
    // chunk1.
    if (o < 15) chunk0 |= uint16_t(1u << (14 - o));
    else if (o < 46) chunk1 |= 1u << (30 - (o - 15));
    else chunk2 |= uint64_t{1} << (62 - (o - 46));
  }
  Bytes out;
  ByteWriter w(out);
  w.u8(h.byte0_recovery & 0x3f);
  w.u8(h.byte1_recovery);
  w.u16(h.length_recovery);
  w.u32(h.timestamp_recovery);
  // SSRCCount is always 1, followed by three reserved zero bytes.
  w.u8(1);
  w.u24(0);
  w.u32(h.protected_ssrc);
  w.u16(h.sequence_base);
  // Only the last chunk written carries its k bit; earlier chunks keep it clear so the parser
  // reads on.
  if (last < 15) {
    w.u16(chunk0 | 0x8000);
  } else if (last < 46) {
    w.u16(chunk0);
    w.u32(chunk1 | 0x80000000u);
  } else {
    w.u16(chunk0);
    w.u32(chunk1);
    w.u64(chunk2 | (uint64_t{1} << 63));
  }
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
