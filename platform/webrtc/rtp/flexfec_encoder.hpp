#pragma once
// The send pipeline's FlexFEC stage: hands each media packet, as stamped, to the FlexFEC-03
// encoder and emits the repair packets it returns on the FEC SSRC. Repair j protects the group's
// packets i with i % M == j, so a burst of up to M consecutive losses is recovered.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/fec/flexfec_encoder.hpp"
#include "platform/webrtc/rtp/send_stage.hpp"
#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc::rtp {

class FlexfecEncoderStage final : public SendStage {
 public:
  // N is clamped to 1..48 and M to 1..N (the range the host accepts from its settings).
  // `mutable_extension_ids`: extensions rewritten after protection (transport-wide-cc), zeroed
  // before the XOR as the receiver does.
  FlexfecEncoderStage(uint32_t media_ssrc, uint32_t fec_ssrc, uint8_t fec_pt, sdp::FecParams params,
                      uint16_t first_sequence = 1, std::vector<uint8_t> mutable_extension_ids = {});
  void on_rtp(RtpPacket& packet, const Emit& emit) override;
  uint64_t repair_packets_sent() const { return sent_; }

 private:
  uint32_t media_ssrc_;
  std::optional<FlexfecEncoder> encoder_;
  uint64_t sent_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
