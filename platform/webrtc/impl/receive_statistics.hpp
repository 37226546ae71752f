#pragma once
// Per-source reception statistics for receiver reports (RFC 3550 appendix A.1, A.3, A.8): extended
// highest sequence number, cumulative and interval loss, interarrival jitter in RTP clock units,
// and the LSR/DLSR echo of the sender's last report. Network thread only.
#include <cstdint>
#include <optional>

#include "platform/webrtc/rtp/rtcp_packet.hpp"

namespace molvex_platform::webrtc {

class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(std::uint32_t clock_rate) : clock_rate_(clock_rate) {}

  // `arrival_ms` on a monotonic clock.
  void on_packet(std::uint16_t seq, std::uint32_t rtp_timestamp, std::uint64_t arrival_ms);
  // The source's sender report arrived (for LSR/DLSR).
  void on_sender_report(std::uint64_t ntp_time, std::uint64_t arrival_ms);

  // One report block; advances the interval used for fraction lost.
  rtp::ReportBlock make_block(std::uint32_t ssrc, std::uint64_t now_ms);

  std::int64_t cumulative_lost() const;
  std::uint32_t extended_highest() const { return cycles_ + max_seq_; }
  double jitter() const { return jitter_; }
  bool started() const { return started_; }

 private:
  std::uint32_t clock_rate_;
  bool started_ = false;
  std::uint16_t max_seq_ = 0;
  std::uint32_t cycles_ = 0;  // wraps counted << 16
  std::uint32_t base_seq_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t expected_prior_ = 0, received_prior_ = 0;
  double jitter_ = 0;
  std::optional<std::int64_t> last_transit_;
  std::uint32_t last_sr_ = 0;
  std::uint64_t last_sr_arrival_ms_ = 0;
};

// The NTP time now (seconds since 1900 << 32 | fraction) from the real-time clock.
std::uint64_t ntp_now();
// The middle 32 bits, as LSR carries them.
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace molvex_platform::webrtc
