#include "platform/webrtc/rtp/flexfec_encoder.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {

namespace {
sdp::FecParams clamped(sdp::FecParams params) {
  const uint32_t n = std::clamp<uint32_t>(params.media_packets, 1, uint32_t(kFlexfecMaxMediaPackets));
  return {n, std::clamp<uint32_t>(params.repair_packets, 1, n)};
}
}  // namespace

void FecSwitch::set(std::optional<sdp::FecParams> params) {
  if (!params) {
    value_.store(0);
    return;
  }
  const auto p = clamped(*params);
  value_.store(uint64_t(p.media_packets) << 32 | p.repair_packets);
}

std::optional<sdp::FecParams> FecSwitch::get(std::optional<sdp::FecParams> built_with) const {
  const uint64_t v = value_.load();
  if (v == kUnset) return built_with;
  if (v == 0) return std::nullopt;
  return sdp::FecParams{uint32_t(v >> 32), uint32_t(v & 0xffffffffu)};
}

FlexfecEncoderStage::FlexfecEncoderStage(uint32_t media_ssrc, uint32_t fec_ssrc, uint8_t fec_pt, sdp::FecParams params,
                                         uint16_t first_sequence, std::vector<uint8_t> mutable_extension_ids,
                                         std::shared_ptr<const FecSwitch> fec_switch, bool frame_groups) :
    media_ssrc_(media_ssrc), built_with_(clamped(params)), switch_(std::move(fec_switch)), frame_groups_(frame_groups) {
  encoder_ = FlexfecEncoder::create({{fec_pt, fec_ssrc, media_ssrc, std::move(mutable_extension_ids)},
                                     built_with_.media_packets, built_with_.repair_packets, first_sequence});
}

void FlexfecEncoderStage::emit_all(std::vector<std::vector<std::byte>> repairs, const Emit& emit) {
  for (const auto& bytes : repairs) {
    auto repair = parse_rtp(bytes);
    if (!repair) continue;
    ++sent_;
    emit(*repair);
  }
}

void FlexfecEncoderStage::on_rtp(RtpPacket& packet, const Emit& emit) {
  // Resends are not protected again, as libwebrtc does not protect retransmissions. The NACK stage
  // marks them: their numbers cannot tell, since after a jump in the application's numbering an
  // old number can read as newer, and a new one as older.
  // Padding-only packets (a sender probing the path) carry nothing to repair.
  if (packet.ssrc != media_ssrc_ || !encoder_ || packet.resend || packet.payload.empty()) return;
  const auto want = switch_ ? switch_->get(built_with_) : std::optional<sdp::FecParams>(built_with_);
  if (!want) {
    emit_all(encoder_->flush(), emit);  // what was begun is still protected
    return;
  }
  if (want->media_packets != encoder_->media_packets() || want->repair_packets != encoder_->repair_packets()) {
    emit_all(encoder_->flush(), emit);
    encoder_->set_protection(want->media_packets, want->repair_packets);
  }
  auto wire = serialize_rtp(packet);
  if (!wire) return;
  emit_all(encoder_->protect(*wire), emit);
  if (frame_groups_ && packet.marker) emit_all(encoder_->flush(), emit);
}

}  // namespace molvex_platform::webrtc::rtp
