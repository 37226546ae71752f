/*
 * Stamps each outgoing RTP packet with the negotiated transport-wide sequence number and the MID
 * extension, and on_rtp simply forwards to stamp. The counter next_ is shared by every packet that
 * reaches stamp, so packets get consecutive numbers in the order they pass through.
 */
#include "platform/webrtc/rtp/extension_stamper.hpp"

namespace molvex_platform::webrtc::rtp {

ExtensionStamper::ExtensionStamper(std::optional<uint8_t> twcc_ext, std::optional<uint8_t> mid_ext, std::string mid,
                                   uint16_t first_sequence) :
    twcc_ext_(twcc_ext), mid_ext_(mid_ext), mid_(std::move(mid)), next_(first_sequence) {
  // A MID longer than 16 bytes would force the two-byte form on every packet; ours are "0", "1".
  if (mid_.empty() || mid_.size() > 16) mid_ext_.reset();
}

void ExtensionStamper::on_rtp(RtpPacket& packet, const Emit&) { stamp(packet); }

void ExtensionStamper::stamp(RtpPacket& packet) {
  if (twcc_ext_) {
    // Post-increment hands out the current value and advances; uint16_t wraps 65535 to 0. The
    // value is written big-endian, so 0x1234 becomes the bytes 0x12, 0x34.
    const uint16_t seq = next_++;
    packet.set_extension(*twcc_ext_, {std::byte(seq >> 8), std::byte(seq & 0xff)});
    packet.transport_sequence = seq;
  }
  if (mid_ext_) {
    Bytes mid;
    for (char c : mid_) mid.push_back(std::byte(static_cast<unsigned char>(c)));
    packet.set_extension(*mid_ext_, std::move(mid));
  }
}

}  // namespace molvex_platform::webrtc::rtp
