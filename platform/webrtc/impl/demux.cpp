#include "platform/webrtc/impl/demux.hpp"

namespace molvex_platform::webrtc {

PacketClass classify_packet(Bytes packet) {
  if (packet.empty()) return PacketClass::unknown;
  std::uint8_t first = packet[0];
  if (first <= 3) return PacketClass::stun;
  if (first >= 20 && first <= 63) return PacketClass::dtls;
  if (first >= 128 && first <= 191) {
    if (packet.size() < 2) return PacketClass::unknown;
    std::uint8_t second = packet[1];
    // SRTCP needs its 8-byte header; SRTP its 12-byte one. Shorter is noise.
    if (second >= 192 && second <= 223) return packet.size() >= 8 ? PacketClass::rtcp : PacketClass::unknown;
    return packet.size() >= 12 ? PacketClass::rtp : PacketClass::unknown;
  }
  return PacketClass::unknown;
}

}  // namespace molvex_platform::webrtc
