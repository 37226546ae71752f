#pragma once
// Time for the RTP stages, injected so report intervals, NACK history and feedback windows are
// tested without sleeping.
#include <chrono>
#include <cstdint>

namespace molvex_platform::webrtc::rtp {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_us() const = 0;     // monotonic
  virtual uint64_t ntp_now() const = 0;   // wall clock in NTP format (seconds since 1900 << 32 | fraction)
};

inline constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ull;  // 1900-01-01 to 1970-01-01

inline uint64_t ntp_from_unix_us(int64_t unix_us) {
  const uint64_t seconds = uint64_t(unix_us / 1000000) + kNtpUnixOffsetSeconds;
  const uint64_t fraction = (uint64_t(unix_us % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

// The middle 32 bits (16.16 seconds) that LSR and DLSR use (RFC 3550 section 6.4.1).
inline uint32_t ntp_compact(uint64_t ntp) { return uint32_t(ntp >> 16); }

class SystemClock final : public Clock {
 public:
  int64_t now_us() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
  uint64_t ntp_now() const override {
    using namespace std::chrono;
    return ntp_from_unix_us(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  }
};

// A clock that moves only when told; NTP time runs in step from a fixed wall-clock start.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_us = 1000000, int64_t unix_start_us = 1700000000000000) :
      now_us_(start_us), unix_offset_us_(unix_start_us - start_us) {}
  int64_t now_us() const override { return now_us_; }
  uint64_t ntp_now() const override { return ntp_from_unix_us(now_us_ + unix_offset_us_); }
  void advance_us(int64_t us) { now_us_ += us; }
  void advance_ms(int64_t ms) { now_us_ += ms * 1000; }

 private:
  int64_t now_us_;
  int64_t unix_offset_us_;
};

}  // namespace molvex_platform::webrtc::rtp
