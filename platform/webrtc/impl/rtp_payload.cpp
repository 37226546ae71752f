/*
 * Reads an RTP packet's fixed header in place and finds its payload by skipping the CSRC list, the
 * header extension and the trailing padding. Each length is checked against the packet size before
 * use, and a malformed packet yields nullopt.
 */
#include "platform/webrtc/impl/rtp_payload.hpp"

namespace molvex_platform::webrtc {

std::optional<RtpView> view_rtp(Bytes p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2); };
  RtpView v;
  v.marker = (p[1] & 0x80) != 0;
  v.payload_type = p[1] & 0x7F;
  v.seq = u16(2);
  v.timestamp = u32(4);
  v.ssrc = u32(8);
  std::size_t offset = 12 + 4u * (p[0] & 0x0F);
  if (offset > p.size()) return std::nullopt;
  if (p[0] & 0x10) {
    if (offset + 4 > p.size()) return std::nullopt;
    offset += 4 + 4u * u16(offset + 2);
    if (offset > p.size()) return std::nullopt;
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    // The last byte holds the padding count, so a count of zero is rejected.
    std::size_t padding = p.back();
    if (padding == 0 || offset + padding > end) return std::nullopt;
    end -= padding;
  }
  v.payload_offset = offset;
  v.payload_size = end - offset;
  return v;
}

}  // namespace molvex_platform::webrtc
