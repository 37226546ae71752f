#include "platform/webrtc/rtp/nack_history.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {

NackHistory::NackHistory(const Clock& clock, NackHistoryConfig config) :
    clock_(clock), config_(config), slots_(std::clamp<size_t>(config.capacity, 1, 65536)) {}

void NackHistory::store(const RtpPacket& packet) {
  Slot& slot = slots_[packet.sequence_number % slots_.size()];
  if (!slot.used) ++stored_;
  slot.used = true;
  slot.packet = packet;
  slot.sent_us = clock_.now_us();
  slot.resent_us.reset();
}

std::optional<RtpPacket> NackHistory::take_for_resend(uint16_t seq) {
  Slot& slot = slots_[seq % slots_.size()];
  if (!slot.used || slot.packet.sequence_number != seq) return std::nullopt;
  const int64_t now = clock_.now_us();
  if (now - slot.sent_us > config_.max_age_ms * 1000) return std::nullopt;
  if (slot.resent_us && now - *slot.resent_us < config_.min_resend_interval_ms * 1000) return std::nullopt;
  slot.resent_us = now;
  return slot.packet;
}

NackResponderStage::NackResponderStage(uint32_t ssrc, const Clock& clock, NackHistoryConfig config) :
    ssrc_(ssrc), history_(clock, config) {}

void NackResponderStage::on_rtp(RtpPacket& packet, const Emit&) {
  if (packet.ssrc == ssrc_) history_.store(packet);
}

void NackResponderStage::on_rtcp(const RtcpBatch& batch, const Emit& emit) {
  for (const auto& p : batch) {
    const auto* nack = std::get_if<GenericNack>(&p);
    if (!nack || nack->media_ssrc != ssrc_) continue;
    for (uint16_t seq : nack->lost) {
      if (auto packet = history_.take_for_resend(seq)) {
        ++resent_;
        packet->resend = true;
        emit(*packet);
      }
    }
  }
}

}  // namespace molvex_platform::webrtc::rtp
