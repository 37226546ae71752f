#pragma once
// 16-bit RTP and transport-wide sequence numbers extended to 64 bits: each new number is taken as
// the one nearest the last unwrapped value (RFC 3550 appendix A.1's rule without probation).
#include <cstdint>
#include <optional>

namespace molvex_platform::webrtc::rtp {

class SequenceUnwrapper {
 public:
  int64_t unwrap(uint16_t seq) {
    if (!last_) {
      last_ = seq;
      return *last_;
    }
    const int16_t diff = int16_t(uint16_t(seq - uint16_t(*last_)));
    const int64_t value = *last_ + diff;
    if (value > *last_) last_ = value;
    return value;
  }
  std::optional<int64_t> last() const { return last_; }

 private:
  std::optional<int64_t> last_;
};

}  // namespace molvex_platform::webrtc::rtp
