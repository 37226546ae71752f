#include "platform/webrtc/rtp/sent_packet_log.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {

void SentPacketLog::on_sent(std::uint16_t seq, std::int64_t send_us, std::size_t wire_bytes, SentKind kind) {
  const std::int64_t unwrapped = sent_unwrapper_.unwrap(seq);
  Slot& slot = slots_[std::size_t(unwrapped) % slots_.size()];
  slot = Slot{unwrapped, send_us, wire_bytes, kind, false, false};
  allowance_ = std::min(allowance_ + kStatusesPerPacket, kMostAllowance);
}

std::vector<PacketResult> SentPacketLog::on_feedback(const TransportFeedback& fb) {
  std::vector<PacketResult> out;
  const auto newest = sent_unwrapper_.last();
  if (!newest || fb.packets.empty()) return out;
  if (fb.packets.size() > allowance_) {
    ++refused_;
    return out;
  }
  allowance_ -= fb.packets.size();
  // The base is taken as the number nearest the newest sent: feedback is about recent packets.
  const std::int64_t base = *newest + std::int16_t(std::uint16_t(fb.base_sequence - std::uint16_t(*newest)));
  // The reference time is 24 bits of 64 ms; successive feedback moves it by little.
  std::int64_t ticks = fb.reference_time_64ms;
  if (reference_ticks_) {
    std::int32_t diff = std::int32_t((std::uint32_t(fb.reference_time_64ms) - std::uint32_t(*reference_ticks_)) & 0xffffff);
    if (diff & 0x800000) diff -= 0x1000000;
    ticks = *reference_ticks_ + diff;
  }
  reference_ticks_ = ticks;
  std::int64_t clock_us = ticks * kTwccReferenceTickUs;
  // Only numbers the log may still hold are looked up; the arrival clock still runs over the rest.
  const std::int64_t oldest = *newest - std::int64_t(slots_.size()) + 1;
  for (std::size_t i = 0; i < fb.packets.size(); ++i) {
    const auto& p = fb.packets[i];
    if (p.received) clock_us += p.delta_us;
    const std::int64_t seq = base + std::int64_t(i);
    if (seq < std::max<std::int64_t>(oldest, 0) || seq > *newest) continue;
    ++statuses_read_;
    Slot& slot = slots_[std::size_t(seq) % slots_.size()];
    if (slot.sequence != seq || slot.arrived || (!p.received && slot.lost)) continue;
    if (p.received) {
      slot.arrived = true;
    } else {
      slot.lost = true;
    }
    PacketResult r;
    r.send_us = slot.send_us;
    r.wire_bytes = slot.wire_bytes;
    r.kind = slot.kind;
    if (p.received) r.arrival_us = clock_us;
    if (out.empty()) out.reserve(std::min<std::size_t>(fb.packets.size(), slots_.size()));
    out.push_back(r);
  }
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
