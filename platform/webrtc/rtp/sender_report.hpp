#pragma once
// Sender-report bookkeeping (RFC 3550 section 6.4.1): packet and octet counts and the NTP/RTP
// mapping of the last packet sent, so receivers can echo LSR/DLSR and we can read round-trip time.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/rtp/clock.hpp"
#include "platform/webrtc/rtp/send_stage.hpp"

namespace molvex_platform::webrtc::rtp {

class SenderReportStage final : public SendStage {
 public:
  SenderReportStage(uint32_t ssrc, uint32_t clock_rate, const Clock& clock);
  void on_rtp(RtpPacket& packet, const Emit& emit) override;

  // SR then SDES CNAME, as one compound; nothing before the first packet (there is no RTP time
  // to map yet).
  std::optional<RtcpBatch> make_report(const std::string& cname) const;
  uint64_t packets_sent() const { return packets_; }
  uint64_t payload_bytes_sent() const { return octets_; }

 private:
  uint32_t ssrc_;
  uint32_t clock_rate_;
  const Clock& clock_;
  uint64_t packets_ = 0;
  uint64_t octets_ = 0;
  std::optional<uint32_t> last_rtp_timestamp_;
  int64_t last_sent_us_ = 0;
};

// Round-trip time from a report block about our stream (RFC 3550 section 6.4.1: now - LSR -
// DLSR in 1/65536 s); nothing when the block carries no LSR or the result is negative.
std::optional<double> round_trip_ms(const ReportBlock& block, uint64_t ntp_now);

}  // namespace molvex_platform::webrtc::rtp
