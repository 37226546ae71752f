#include "platform/webrtc/rtp/receive_statistics.hpp"

#include <algorithm>
#include <cmath>

#include "platform/webrtc/rtp/clock.hpp"

namespace molvex_platform::webrtc::rtp {

ReceiveStatistics::ReceiveStatistics(uint32_t ssrc, uint32_t clock_rate) :
    ssrc_(ssrc), clock_rate_(clock_rate == 0 ? 90000 : clock_rate) {}

void ReceiveStatistics::on_packet(uint16_t seq, uint32_t rtp_timestamp, int64_t arrival_us, size_t payload_bytes) {
  const int64_t ext = unwrapper_.unwrap(seq);
  if (!base_seq_) {
    first_seq_ = ext;
    base_seq_ = max_seq_ = ext;
  }
  // A reordered first packet moves the base back, but only by a reordering's worth: a packet from
  // far back (old, or made up) would count thousands of packets as lost.
  if (ext < *base_seq_ && ext >= first_seq_ - kMaxBaseRewind) base_seq_ = ext;
  max_seq_ = std::max(*max_seq_, ext);
  ++received_;
  bytes_ += payload_bytes;

  // Appendix A.8: transit time in RTP units; the timestamp wraps, so the difference is taken in
  // 32-bit arithmetic.
  const int64_t arrival_rtp = arrival_us * int64_t(clock_rate_) / 1000000;
  const int64_t transit = int64_t(int32_t(uint32_t(arrival_rtp) - rtp_timestamp));
  if (last_transit_) {
    const double d = std::abs(double(transit - *last_transit_));
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceiveStatistics::on_sender_report(const SenderReport& report, int64_t arrival_us) {
  last_sr_ = ntp_compact(report.ntp_time);
  last_sr_arrival_us_ = arrival_us;
}

int64_t ReceiveStatistics::cumulative_lost() const {
  if (!base_seq_) return 0;
  const int64_t expected = *max_seq_ - *base_seq_ + 1;
  return expected - int64_t(received_);
}

std::optional<ReportBlock> ReceiveStatistics::make_block(int64_t now_us) {
  if (!base_seq_) return std::nullopt;
  ReportBlock b;
  b.ssrc = ssrc_;
  const int64_t expected = *max_seq_ - *base_seq_ + 1;
  // Appendix A.3: the interval's fraction, 0 when more arrived than expected (duplicates).
  const int64_t expected_interval = expected - expected_prior_;
  const int64_t lost_interval = expected_interval - int64_t(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  b.fraction_lost = (expected_interval == 0 || lost_interval <= 0) ? 0 : uint8_t((lost_interval << 8) / expected_interval);
  b.cumulative_lost = int32_t(std::clamp<int64_t>(cumulative_lost(), -0x800000, 0x7fffff));
  b.extended_highest_sequence = uint32_t(*max_seq_);
  b.jitter = jitter();
  if (last_sr_arrival_us_) {
    b.last_sr = last_sr_;
    b.delay_since_last_sr = uint32_t((now_us - *last_sr_arrival_us_) * 65536 / 1000000);
  }
  return b;
}

}  // namespace molvex_platform::webrtc::rtp
