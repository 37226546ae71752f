#include "platform/webrtc/fec/flexfec.hpp"

#include <algorithm>

#include "platform/webrtc/bytes/byte_reader.hpp"

namespace molvex_platform::webrtc {
namespace {

// Layout after the 12-byte base header: SSRC (4), SN base (2), then the mask words. Each word
// starts with its K bit; K set means the mask ends with this word. Offsets 0-14 sit in the 16-bit
// word, 15-45 in the 32-bit one, 46-108 in the 64-bit one, most significant first.
constexpr std::size_t kMaskOffset = 18;
constexpr std::size_t kHeaderBytes[] = {20, 24, 32};

}  // namespace

std::size_t flexfec_header_bytes(std::span<const std::uint16_t> offsets) {
  std::uint16_t largest = offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
  if (largest <= 14) return kHeaderBytes[0];
  if (largest <= 45) return kHeaderBytes[1];
  return kHeaderBytes[2];
}

std::optional<FlexfecHeader> parse_flexfec_header(std::span<const std::byte> payload) {
  bytes::ByteReader reader(payload);
  FlexfecHeader header;
  std::uint8_t byte0 = reader.u8();
  if (byte0 & 0xc0) return std::nullopt;  // R: retransmission form; F: fixed matrix. libwebrtc drops both.
  header.recovery_byte0 = byte0;
  header.recovery_byte1 = reader.u8();
  header.length_recovery = reader.u16();
  header.timestamp_recovery = reader.u32();
  std::uint8_t ssrc_count = reader.u8();
  reader.skip(3);
  header.protected_ssrc = reader.u32();
  header.sequence_base = reader.u16();
  if (!reader.ok() || ssrc_count != 1) return std::nullopt;

  std::uint16_t word0 = reader.u16();
  if (!reader.ok()) return std::nullopt;
  for (std::uint16_t i = 0; i < 15; ++i)
    if (word0 & (1u << (14 - i))) header.offsets.push_back(i);
  header.header_bytes = kHeaderBytes[0];
  if (!(word0 & 0x8000)) {
    std::uint32_t word1 = reader.u32();
    if (!reader.ok()) return std::nullopt;
    for (std::uint16_t i = 0; i < 31; ++i)
      if (word1 & (1u << (30 - i))) header.offsets.push_back(static_cast<std::uint16_t>(15 + i));
    header.header_bytes = kHeaderBytes[1];
    if (!(word1 & 0x80000000u)) {
      std::uint64_t word2 = reader.u64();
      if (!reader.ok() || !(word2 & (1ull << 63))) return std::nullopt;  // all three K bits clear
      for (std::uint16_t i = 0; i < 63; ++i)
        if (word2 & (1ull << (62 - i))) header.offsets.push_back(static_cast<std::uint16_t>(46 + i));
      header.header_bytes = kHeaderBytes[2];
    }
  }
  if (header.offsets.empty()) return std::nullopt;
  return header;
}

void write_flexfec_header(const FlexfecHeader& header, std::span<std::byte> out) {
  std::size_t size = flexfec_header_bytes(header.offsets);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), std::byte{0});
  out[0] = std::byte(header.recovery_byte0 & 0x3f);
  out[1] = std::byte(header.recovery_byte1);
  bytes::store_u16(out, 2, header.length_recovery);
  bytes::store_u32(out, 4, header.timestamp_recovery);
  out[8] = std::byte{1};  // SSRCCount; three reserved bytes follow
  bytes::store_u32(out, 12, header.protected_ssrc);
  bytes::store_u16(out, 16, header.sequence_base);
  std::uint16_t word0 = 0;
  std::uint32_t word1 = 0;
  std::uint64_t word2 = 0;
  for (std::uint16_t offset : header.offsets) {
    if (offset < 15) word0 |= static_cast<std::uint16_t>(1u << (14 - offset));
    else if (offset < 46) word1 |= 1u << (30 - (offset - 15));
    else if (offset <= kFlexfecMaxOffset) word2 |= 1ull << (62 - (offset - 46));
  }
  if (size == kHeaderBytes[0]) word0 |= 0x8000;
  if (size == kHeaderBytes[1]) word1 |= 0x80000000u;
  if (size == kHeaderBytes[2]) word2 |= 1ull << 63;
  bytes::store_u16(out, kMaskOffset, word0);
  if (size >= kHeaderBytes[1]) bytes::store_u32(out, kMaskOffset + 2, word1);
  if (size >= kHeaderBytes[2]) bytes::store_u64(out, kMaskOffset + 6, word2);
}

}  // namespace molvex_platform::webrtc
