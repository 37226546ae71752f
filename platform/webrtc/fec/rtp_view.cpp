/*
 * Parses an RTP packet with a reader that fails instead of overrunning: the fixed fields, a CSRC
 * skip, then the extension block. The block's elements are listed, with offsets from the packet
 * start, only when its profile is one-byte or two-byte. rtp_with_zeroed_extensions reuses that
 * list to blank chosen values in a copy.
 */
#include "platform/webrtc/fec/rtp_view.hpp"

#include <algorithm>

#include "platform/webrtc/fec/impl/fec_reader.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::uint16_t kOneByteProfile = 0xbede;
constexpr std::uint16_t kTwoByteProfileMask = 0xfff0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;

// RFC 8285: one-byte elements (ID 1-14, length 1-16, ID 15 stops) or two-byte ones (any ID,
// length 0-255); ID 0 is a padding byte in both.
bool read_extensions(fec::FecReader& block, std::size_t block_start, bool two_byte, RtpView& view) {
  // remaining() is 0 once the reader has failed, so the loop also stops after a bad read.
  while (block.remaining() > 0) {
    std::uint8_t first = block.u8();
    if (first == 0) continue;
    std::uint8_t id = 0;
    std::size_t length = 0;
    if (two_byte) {
      id = first;
      length = block.u8();
    } else {
      id = first >> 4;
      length = (first & 0x0f) + 1u;
      // ID 15 ends parsing: the block's later bytes are not listed, and the block still counts as
      // valid.
      if (id == 15) return true;
    }
    std::size_t value_at = block.position();
    block.skip(length);
    // A length running past the block end fails the reader, and the whole packet is refused.
    if (!block.ok()) return false;
    // The value position is rebased from the block reader to the packet start.
    view.extensions.push_back({id, block_start + value_at, length});
  }
  return true;
}

}  // namespace

std::optional<RtpView> parse_rtp(std::span<const std::byte> packet) {
  fec::FecReader reader(packet);
  RtpView view;
  std::uint8_t byte0 = reader.u8();
  std::uint8_t byte1 = reader.u8();
  view.sequence_number = reader.u16();
  view.timestamp = reader.u32();
  view.ssrc = reader.u32();
  if (!reader.ok() || (byte0 >> 6) != 2) return std::nullopt;
  view.marker = (byte1 & 0x80) != 0;
  view.payload_type = byte1 & 0x7f;
  // A CSRC count beyond the packet fails the reader; the next ok() check catches it.
  reader.skip(4u * (byte0 & 0x0f));  // CSRCs
  if (byte0 & 0x10) {
    std::uint16_t profile = reader.u16();
    std::size_t words = reader.u16();
    std::size_t block_start = reader.position();
    reader.skip(4 * words);
    if (!reader.ok()) return std::nullopt;
    bool one_byte = profile == kOneByteProfile;
    bool two_byte = (profile & kTwoByteProfileMask) == kTwoByteProfile;
    // Other profiles are skipped whole, with no elements listed.
    if (one_byte || two_byte) {
      fec::FecReader block(packet.subspan(block_start, 4 * words));
      if (!read_extensions(block, block_start, two_byte, view)) return std::nullopt;
    }
  }
  if (!reader.ok()) return std::nullopt;
  view.header_bytes = reader.position();
  if (byte0 & 0x20) {
    // With the padding flag, the last byte counts the padding including itself; a zero count or
    // one reaching into the header is refused.
    if (packet.size() == view.header_bytes) return std::nullopt;
    view.padding_bytes = std::to_integer<std::uint8_t>(packet.back());
    if (view.padding_bytes == 0 || view.header_bytes + view.padding_bytes > packet.size()) return std::nullopt;
  }
  return view;
}

std::optional<std::vector<std::byte>> rtp_with_zeroed_extensions(std::span<const std::byte> packet,
                                                                  std::span<const std::uint8_t> ids) {
  auto view = parse_rtp(packet);
  if (!view) return std::nullopt;
  std::vector<std::byte> copy(packet.begin(), packet.end());
  for (const auto& element : view->extensions) {
    if (std::find(ids.begin(), ids.end(), element.id) == ids.end()) continue;
    // The offsets come from parsing this same packet, so each filled range lies inside the copy.
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(element.offset), element.length, std::byte{0});
  }
  return copy;
}

}  // namespace molvex_platform::webrtc
