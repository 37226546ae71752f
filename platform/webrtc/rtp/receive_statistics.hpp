#pragma once
// What a receiver reports about one incoming SSRC (RFC 3550 section 6.4.1 and appendix A.1, A.3,
// A.8): extended highest sequence, cumulative and interval loss, interarrival jitter, and the
// LSR/DLSR echo of the sender's last report.
#include <cstdint>
#include <optional>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/sequence_unwrapper.hpp"

namespace molvex_platform::webrtc::rtp {

class ReceiveStatistics {
 public:
  ReceiveStatistics(uint32_t ssrc, uint32_t clock_rate);

  // Every packet of the SSRC as it arrives (after SRTP), duplicates and resends included, as
  // RFC 3550 counts them (so cumulative loss may go negative).
  void on_packet(uint16_t sequence_number, uint32_t rtp_timestamp, int64_t arrival_us, size_t payload_bytes);
  void on_sender_report(const SenderReport& report, int64_t arrival_us);

  // The block for our next receiver report; starts a new interval for fraction lost. Nothing
  // before the first packet.
  std::optional<ReportBlock> make_block(int64_t now_us);

  uint32_t ssrc() const { return ssrc_; }
  uint64_t packets_received() const { return received_; }
  uint64_t bytes_received() const { return bytes_; }
  int64_t cumulative_lost() const;
  uint32_t jitter() const { return uint32_t(jitter_); }  // RTP clock units

 private:
  uint32_t ssrc_;
  uint32_t clock_rate_;
  SequenceUnwrapper unwrapper_;
  static constexpr int64_t kMaxBaseRewind = 512;
  int64_t first_seq_ = 0;
  std::optional<int64_t> base_seq_, max_seq_;
  uint64_t received_ = 0, bytes_ = 0;
  int64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<int64_t> last_transit_;
  uint32_t last_sr_ = 0;
  std::optional<int64_t> last_sr_arrival_us_;
};

}  // namespace molvex_platform::webrtc::rtp
