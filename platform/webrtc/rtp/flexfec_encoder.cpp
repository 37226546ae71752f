#include "platform/webrtc/rtp/flexfec_encoder.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {

FlexfecEncoderStage::FlexfecEncoderStage(uint32_t media_ssrc, uint32_t fec_ssrc, uint8_t fec_pt, sdp::FecParams params,
                                         uint16_t first_sequence, std::vector<uint8_t> mutable_extension_ids) :
    media_ssrc_(media_ssrc) {
  const uint32_t n = std::clamp<uint32_t>(params.media_packets, 1, uint32_t(kFlexfecMaxMediaPackets));
  const uint32_t m = std::clamp<uint32_t>(params.repair_packets, 1, n);
  encoder_ = FlexfecEncoder::create(
      {{fec_pt, fec_ssrc, media_ssrc, std::move(mutable_extension_ids)}, n, m, first_sequence});
}

void FlexfecEncoderStage::on_rtp(RtpPacket& packet, const Emit& emit) {
  // Resends are not protected again, as libwebrtc does not protect retransmissions. The NACK stage
  // marks them: their numbers cannot tell, since after a jump in the application's numbering an
  // old number can read as newer, and a new one as older.
  if (packet.ssrc != media_ssrc_ || !encoder_ || packet.resend) return;
  auto wire = serialize_rtp(packet);
  if (!wire) return;
  for (const auto& bytes : encoder_->protect(*wire)) {
    auto repair = parse_rtp(bytes);
    if (!repair) continue;
    ++sent_;
    emit(*repair);
  }
}

}  // namespace molvex_platform::webrtc::rtp
