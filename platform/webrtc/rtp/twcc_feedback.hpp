#pragma once
// The receiver's side of transport-wide congestion control: records each packet's transport-wide
// sequence number and arrival time, and writes the feedback the sender's estimator reads.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/sequence_unwrapper.hpp"
#include "platform/webrtc/rtp/transport_feedback.hpp"

namespace molvex_platform::webrtc::rtp {

class TwccFeedbackGenerator {
 public:
  explicit TwccFeedbackGenerator(uint32_t sender_ssrc);

  void on_packet(uint16_t transport_sequence, int64_t arrival_us, uint32_t media_ssrc);
  // Feedback for everything received since the last call (empty when nothing arrived). Several
  // messages when a delta does not fit 16 bits of 250 us ticks or a message would grow past
  // about 1000 bytes.
  std::vector<TransportFeedback> build();

 private:
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  SequenceUnwrapper unwrapper_;
  std::map<int64_t, int64_t> arrivals_;  // unwrapped sequence -> arrival
  std::optional<int64_t> next_base_;     // first sequence the next feedback covers
  uint8_t feedback_count_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
