#include "platform/webrtc/rtp/sender_report.hpp"

namespace molvex_platform::webrtc::rtp {

SenderReportStage::SenderReportStage(uint32_t ssrc, uint32_t clock_rate, const Clock& clock) :
    ssrc_(ssrc), clock_rate_(clock_rate), clock_(clock) {}

void SenderReportStage::on_rtp(RtpPacket& packet, const Emit&) {
  if (packet.ssrc != ssrc_) return;
  ++packets_;
  octets_ += packet.payload.size();
  // A resend carries an old timestamp: taking it would move the NTP/RTP mapping back in time.
  if (packet.resend) return;
  last_rtp_timestamp_ = packet.timestamp;
  last_sent_us_ = clock_.now_us();
}

std::optional<RtcpBatch> SenderReportStage::make_report(const std::string& cname) const {
  if (!last_rtp_timestamp_) return std::nullopt;
  SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = clock_.ntp_now();
  // The RTP time of "now": the last packet's timestamp moved on by the time since it was sent.
  const int64_t elapsed_us = clock_.now_us() - last_sent_us_;
  sr.rtp_timestamp = *last_rtp_timestamp_ + uint32_t(elapsed_us * int64_t(clock_rate_) / 1000000);
  sr.packet_count = uint32_t(packets_);
  sr.octet_count = uint32_t(octets_);
  return RtcpBatch{sr, Sdes{{SdesChunk{ssrc_, cname}}}};
}

std::optional<double> round_trip_ms(const ReportBlock& block, uint64_t ntp_now) {
  if (block.last_sr == 0) return std::nullopt;
  const uint32_t rtt = ntp_compact(ntp_now) - block.last_sr - block.delay_since_last_sr;
  if (rtt & 0x80000000u) return std::nullopt;  // negative: clocks or fields disagree
  return double(rtt) * 1000.0 / 65536.0;
}

}  // namespace molvex_platform::webrtc::rtp
