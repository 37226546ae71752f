/*
 * Keeps a ring of sent packets indexed by sequence number modulo capacity and answers generic
 * NACKs from it. NackResponderStage stores each packet of its SSRC on the send path. On RTCP it
 * updates the round-trip time from report blocks and runs each NACKed number through
 * take_for_resend. That method checks the slot, the packet's age, the resend spacing, a byte
 * budget topped up by each store, and the optional pacer before it hands back a copy.
 */
#include "platform/webrtc/rtp/nack_history.hpp"

#include <algorithm>

#include "platform/webrtc/rtp/sender_report.hpp"

namespace molvex_platform::webrtc::rtp {

namespace {
// The transport-wide number and the MID, stamped after the history keeps the packet.
constexpr size_t kStampedExtensionBytes = 12;
}  // namespace

size_t packet_bytes(const RtpPacket& packet) {
  // 12 bytes of fixed header, plus two bytes of element header and the data for each extension,
  // with no word padding.
  size_t n = 12 + packet.payload.size() + packet.padding_size;
  for (const auto& e : packet.extensions) n += 2 + e.data.size();
  return n;
}

NackHistory::NackHistory(const Clock& clock, NackHistoryConfig config) :
    clock_(clock), config_(config), slots_(std::clamp<size_t>(config.capacity, 1, 65536)),
    budget_bytes_(double(config.resend_burst_bytes)) {}

void NackHistory::store(const RtpPacket& packet) {
  // With the defaults, a 1200-byte packet adds 600 bytes, capped at 131072.
  budget_bytes_ = std::min(budget_bytes_ + config_.resend_share * double(packet_bytes(packet)),
                           double(config_.resend_burst_bytes));
  // A later packet with the same remainder overwrites the slot; stored_ counts occupied slots, not
  // packets stored.
  Slot& slot = slots_[packet.sequence_number % slots_.size()];
  if (!slot.used) ++stored_;
  slot.used = true;
  slot.packet = packet;
  slot.sent_us = clock_.now_us();
  slot.resent_us.reset();
}

std::optional<RtpPacket> NackHistory::take_for_resend(uint16_t seq, const std::function<bool(size_t)>& may_send) {
  Slot& slot = slots_[seq % slots_.size()];
  // The stored number is compared because the slot may hold a later packet that replaced the
  // requested one.
  if (!slot.used || slot.packet.sequence_number != seq) return std::nullopt;
  const int64_t now = clock_.now_us();
  if (now - slot.sent_us > config_.max_age_ms * 1000) return std::nullopt;
  // The spacing is the larger of the configured minimum and the measured RTT; rtt_us_ stays 0
  // until a report sets it.
  const int64_t interval_us = std::max(config_.min_resend_interval_ms * 1000, rtt_us_);
  if (slot.resent_us && now - *slot.resent_us < interval_us) return std::nullopt;
  const double cost = double(packet_bytes(slot.packet));
  // The budget is checked before the pacer, and it is spent only once both agree.
  if (cost > budget_bytes_) return std::nullopt;
  if (may_send && !may_send(packet_bytes(slot.packet))) return std::nullopt;
  budget_bytes_ -= cost;
  slot.resent_us = now;
  return slot.packet;
}

NackResponderStage::NackResponderStage(uint32_t ssrc, const Clock& clock, NackHistoryConfig config,
                                       std::shared_ptr<Pacer> pacer) :
    ssrc_(ssrc), history_(clock, config), pacer_(std::move(pacer)) {}

void NackResponderStage::on_rtp(RtpPacket& packet, const Emit&) {
  if (packet.ssrc == ssrc_) history_.store(packet);
}

void NackResponderStage::on_rtcp(const RtcpBatch& batch, const Emit& emit) {
  for (const auto& p : batch) {
    const std::vector<ReportBlock>* blocks = nullptr;
    if (const auto* rr = std::get_if<ReceiverReport>(&p)) blocks = &rr->reports;
    if (const auto* sr = std::get_if<SenderReport>(&p)) blocks = &sr->reports;
    if (blocks) {
      for (const auto& block : *blocks) {
        if (block.ssrc != ssrc_) continue;
        // Any report block about this SSRC, in a sender or receiver report, refreshes the RTT
        // before the same packet is checked for a NACK.
        if (auto rtt = round_trip_ms(block, history_.clock().ntp_now())) history_.set_rtt_ms(*rtt);
      }
    }
    const auto* nack = std::get_if<GenericNack>(&p);
    if (!nack || nack->media_ssrc != ssrc_) continue;
    // Resends are paid from the stream's rate like everything else: the pacer lets them go while
    // the debt stays small, else they wait for the receiver's next request.
    std::function<bool(size_t)> may_send;
    if (pacer_) {
      may_send = [this](size_t bytes) {
        // The pacer is asked with the size on the wire, including the extensions stamped after the
        // history keeps the packet.
        return pacer_->allows_resend(wire_bytes(bytes + kStampedExtensionBytes), history_.clock().now_us());
      };
    }
    for (uint16_t seq : nack->lost) {
      if (auto packet = history_.take_for_resend(seq, may_send)) {
        ++resent_;
        resent_bytes_ += packet_bytes(*packet);
        // The resend flag lets later stages, such as FlexFEC protection, skip it as new media.
        packet->resend = true;
        emit(*packet);
      }
    }
  }
}

}  // namespace molvex_platform::webrtc::rtp
