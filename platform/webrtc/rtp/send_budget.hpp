#pragma once
// The rate every packet of one outgoing stream is paid from: new media, FlexFEC repair packets and
// resends for NACKs alike, each at its size on the wire (IP and UDP headers and the SRTP tag
// included). A token bucket, refilled at the pacing rate up to a small burst: whatever leaves is
// charged when it leaves, so the bucket can go into debt; the media sender waits until the debt is
// paid before each packet, and a resend goes out only while the debt stays small, so neither a
// large frame, the repair packets after it nor a burst of resends leaves faster than the rate lets
// a modest queue absorb. A rate of 0 paces nothing (before the application sets one).
// Thread-safe: the application's sender, the pipeline (under its own lock) and the network thread
// (resends) all use it.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace molvex_platform::webrtc::rtp {

// What a packet of `rtp_bytes` (header, extensions, payload) costs on the wire: the SRTP tag and
// the IPv4 and UDP headers besides.
inline constexpr std::size_t kWireOverheadBytes = 10 + 28;
inline std::size_t wire_bytes(std::size_t rtp_bytes) { return rtp_bytes + kWireOverheadBytes; }

enum class SentKind { media, repair, resend };

struct SentTotals {
  std::uint64_t media_bytes = 0, repair_bytes = 0, resend_bytes = 0;  // on the wire
  std::uint64_t media_packets = 0, repair_packets = 0, resend_packets = 0;
  std::uint64_t resends_held = 0;  // resends the pacer held for want of budget (the receiver asks again)
};

class SendBudget {
 public:
  // The bucket holds at most this long of sending (at least two full packets).
  static constexpr double kBurstSeconds = 0.005;
  static constexpr double kMinBurstBytes = 2 * 1300;

  void set_rate(std::uint32_t bits_per_second);
  std::uint32_t rate() const;

  // Microseconds until the debt is paid at `now_us` (0 when the bucket holds tokens, or without a
  // rate): how long the media sender waits before its next packet.
  std::int64_t delay_us(std::int64_t now_us);
  // A packet that left: charged whatever the balance.
  void charge(std::size_t wire, SentKind kind, std::int64_t now_us);
  // The balance at `now_us` (negative: a debt), in bytes.
  double tokens(std::int64_t now_us);
  // Bytes the bucket holds at most.
  double capacity() const;

  SentTotals totals() const;
  double tokens_for_test() const;

 private:
  void refill(std::int64_t now_us);  // under the lock
  double bytes_per_second() const { return double(rate_) / 8.0; }
  double capacity_locked() const;

  mutable std::mutex mutex_;
  std::uint32_t rate_ = 0;
  double tokens_ = 0;
  std::int64_t last_us_ = 0;
  bool started_ = false;
  SentTotals totals_;
};

}  // namespace molvex_platform::webrtc::rtp
