/*
 * Feeds each received RTP packet and sender report into running counters, then turns them into one
 * report block per make_block call. on_packet extends the 16-bit sequence number with a wrap count
 * and updates the jitter estimate. make_block reads those counters, and its prior counts make
 * fraction lost cover only the packets since the previous block.
 */
#include "platform/webrtc/impl/receive_statistics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace molvex_platform::webrtc {

std::uint64_t ntp_now() {
  using namespace std::chrono;
  constexpr std::uint64_t kUnixToNtpSeconds = 2208988800ull;
  auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before the Unix epoch is treated as the epoch itself, so the unsigned arithmetic
  // below never sees a negative count.
  if (since_epoch < 0) since_epoch = 0;
  std::uint64_t seconds = static_cast<std::uint64_t>(since_epoch) / 1000000 + kUnixToNtpSeconds;
  // Scales the leftover microseconds to a 32-bit fraction: 500000 µs gives 2^31, half a second.
  std::uint64_t fraction = (static_cast<std::uint64_t>(since_epoch) % 1000000 << 32) / 1000000;
  return seconds << 32 | fraction;
}

void ReceiveStatistics::on_packet(std::uint16_t seq, std::uint32_t rtp_timestamp, std::uint64_t arrival_ms) {
  if (!started_) {
    started_ = true;
    max_seq_ = seq;
    base_seq_ = seq;
  } else {
    // The unsigned 16-bit difference treats steps below half the number space as forward. With
    // max_seq_ 65535 and seq 2 the delta is 3 and seq is smaller, so one wrap is counted and the
    // extended highest becomes 65538.
    auto delta = static_cast<std::uint16_t>(seq - max_seq_);
    if (delta < 0x8000) {  // in order, possibly with a gap
      if (seq < max_seq_) cycles_ += 1u << 16;
      max_seq_ = seq;
    }
    // Older packets (late, resent or duplicate) count as received but move nothing.
  }
  ++received_;
  // Interarrival jitter (RFC 3550 6.4.1): arrival converted to the RTP clock.
  auto arrival_rtp = static_cast<std::int64_t>(arrival_ms * clock_rate_ / 1000);
  std::int64_t transit = arrival_rtp - static_cast<std::int64_t>(rtp_timestamp);
  if (last_transit_) {
    // The difference is taken modulo 2^32 so a timestamp wrap is not a huge jump.
    auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - *last_transit_));
    // Each packet moves the estimate a sixteenth of the way toward the new transit difference.
    jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceiveStatistics::on_sender_report(std::uint64_t ntp_time, std::uint64_t arrival_ms) {
  last_sr_ = ntp_middle(ntp_time);
  last_sr_arrival_ms_ = arrival_ms;
}

std::int64_t ReceiveStatistics::cumulative_lost() const {
  if (!started_) return 0;
  std::int64_t expected = static_cast<std::int64_t>(extended_highest()) - base_seq_ + 1;
  return expected - static_cast<std::int64_t>(received_);
}

rtp::ReportBlock ReceiveStatistics::make_block(std::uint32_t ssrc, std::uint64_t now_ms) {
  rtp::ReportBlock b;
  b.ssrc = ssrc;
  std::uint64_t expected = started_ ? extended_highest() - base_seq_ + 1 : 0;
  std::uint64_t expected_interval = expected - expected_prior_;
  std::uint64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  if (expected_interval > 0 && expected_interval > received_interval) {
    // Scaled to 1/256: 100 expected and 90 received in the interval give 25.
    b.fraction_lost = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
  }
  std::int64_t lost = cumulative_lost();
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  b.extended_highest_sequence = extended_highest();
  b.jitter = static_cast<std::uint32_t>(jitter_);
  if (last_sr_ != 0) {
    b.last_sr = last_sr_;
    // DLSR counts in 1/65536 seconds: 500 ms since the report arrived gives 32768.
    b.delay_since_last_sr = static_cast<std::uint32_t>((now_ms - last_sr_arrival_ms_) * 65536 / 1000);
  }
  return b;
}

}  // namespace molvex_platform::webrtc
