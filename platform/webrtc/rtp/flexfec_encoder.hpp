#pragma once
// FlexFEC-03 sender: after every N media packets, M repair packets on the FEC SSRC. Repair packet
// j protects the group's packets i with i % M == j, so a burst of up to M consecutive losses
// is recovered. It sits after extension stamping, so repair packets cover the bytes as sent.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/send_stage.hpp"
#include "platform/webrtc/rtp/sequence_unwrapper.hpp"
#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc::rtp {

class FlexfecEncoderStage final : public SendStage {
 public:
  // N is clamped to 1..48 and M to 1..N (the range the host accepts from its settings).
  FlexfecEncoderStage(uint32_t media_ssrc, uint32_t fec_ssrc, uint8_t fec_pt, sdp::FecParams params,
                      uint16_t first_sequence = 1);
  void on_rtp(RtpPacket& packet, const Emit& emit) override;
  uint64_t repair_packets_sent() const { return sent_; }

 private:
  struct Member {
    int64_t seq;
    Bytes wire;
  };
  void protect_group(const Emit& emit);

  uint32_t media_ssrc_, fec_ssrc_;
  uint8_t fec_pt_;
  uint32_t n_, m_;
  uint16_t next_seq_;
  SequenceUnwrapper unwrapper_;
  std::optional<int64_t> last_protected_;
  std::vector<Member> group_;
  uint32_t last_timestamp_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
