#include "platform/webrtc/rtp/flexfec_encoder.hpp"

#include <algorithm>

#include "platform/webrtc/rtp/flexfec_header.hpp"

namespace molvex_platform::webrtc::rtp {

FlexfecEncoderStage::FlexfecEncoderStage(uint32_t media_ssrc, uint32_t fec_ssrc, uint8_t fec_pt, sdp::FecParams params,
                                         uint16_t first_sequence) :
    media_ssrc_(media_ssrc),
    fec_ssrc_(fec_ssrc),
    fec_pt_(fec_pt),
    n_(std::clamp<uint32_t>(params.media_packets, 1, 48)),
    m_(std::clamp<uint32_t>(params.repair_packets, 1, n_)),
    next_seq_(first_sequence) {}

void FlexfecEncoderStage::on_rtp(RtpPacket& packet, const Emit& emit) {
  if (packet.ssrc != media_ssrc_) return;
  const int64_t seq = unwrapper_.unwrap(packet.sequence_number);
  // Resends (older numbers) are not protected again, as libwebrtc does not protect retransmissions.
  if (last_protected_ && seq <= *last_protected_) return;
  // One mask spans 110 numbers; a jump past that closes the group early.
  if (!group_.empty() && seq - group_.front().seq >= int64_t(kFlexfecMaxMaskBits)) {
    protect_group(emit);
  }
  auto wire = serialize_rtp(packet);
  if (!wire || wire->size() < kRtpHeaderSize) return;
  group_.push_back({seq, std::move(*wire)});
  last_protected_ = seq;
  last_timestamp_ = packet.timestamp;
  if (group_.size() >= n_) protect_group(emit);
}

void FlexfecEncoderStage::protect_group(const Emit& emit) {
  const uint32_t m = std::min<uint32_t>(m_, uint32_t(group_.size()));
  for (uint32_t j = 0; j < m; ++j) {
    FlexfecHeader h;
    h.protected_ssrc = media_ssrc_;
    h.sequence_base = uint16_t(group_.front().seq);
    Bytes payload;
    for (size_t i = j; i < group_.size(); i += m) {
      const Bytes& w = group_[i].wire;
      h.offsets.push_back(uint16_t(group_[i].seq - group_.front().seq));
      h.byte0_recovery ^= std::to_integer<uint8_t>(w[0]);
      h.byte1_recovery ^= std::to_integer<uint8_t>(w[1]);
      const size_t rest = w.size() - kRtpHeaderSize;
      h.length_recovery ^= uint16_t(rest);
      for (size_t b = 0; b < 4; ++b) h.timestamp_recovery ^= std::to_integer<uint32_t>(w[4 + b]) << (24 - 8 * b);
      if (payload.size() < rest) payload.resize(rest, std::byte{0});
      for (size_t b = 0; b < rest; ++b) payload[b] ^= w[kRtpHeaderSize + b];
    }
    auto header = write_flexfec_header(h);
    if (!header) continue;
    RtpPacket repair;
    repair.ssrc = fec_ssrc_;
    repair.payload_type = fec_pt_;
    repair.sequence_number = next_seq_++;
    repair.timestamp = last_timestamp_;
    repair.payload = std::move(*header);
    repair.payload.insert(repair.payload.end(), payload.begin(), payload.end());
    ++sent_;
    emit(repair);
  }
  group_.clear();
}

}  // namespace molvex_platform::webrtc::rtp
