#pragma once
// The send pipeline's FlexFEC stage: hands each media packet, as stamped, to the FlexFEC-03
// encoder and emits the repair packets it returns on the FEC SSRC. Repair j protects the group's
// packets i with i % M == j, so a burst of up to M consecutive losses is recovered.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/fec/flexfec_encoder.hpp"
#include "platform/webrtc/rtp/send_stage.hpp"
#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc::rtp {

// What the sender wants of its repair stream while it runs, set from any thread: other group sizes,
// or none at all (a path without random loss gains nothing from repair and pays for every packet).
// Until set, the stream keeps the sizes it was built with.
class FecSwitch {
 public:
  void set(std::optional<sdp::FecParams> params);
  std::optional<sdp::FecParams> get(std::optional<sdp::FecParams> built_with) const;

 private:
  static constexpr uint64_t kUnset = ~uint64_t{0};
  std::atomic<uint64_t> value_{kUnset};  // 0: off; else N << 32 | M
};

class FlexfecEncoderStage final : public SendStage {
 public:
  // N is clamped to 1..48 and M to 1..N (the range the host accepts from its settings).
  // `mutable_extension_ids`: extensions rewritten after protection (transport-wide-cc), zeroed
  // before the XOR as the receiver does. `fec_switch` (optional) changes or stops the protection
  // between groups. With `frame_groups` a group also closes at the end of a frame (the marker bit),
  // with its share of the repair packets, so a frame's loss is repaired before the next frame is
  // sent, not a frame (or on a still screen, 200 ms) later.
  FlexfecEncoderStage(uint32_t media_ssrc, uint32_t fec_ssrc, uint8_t fec_pt, sdp::FecParams params,
                      uint16_t first_sequence = 1, std::vector<uint8_t> mutable_extension_ids = {},
                      std::shared_ptr<const FecSwitch> fec_switch = nullptr, bool frame_groups = false);
  void on_rtp(RtpPacket& packet, const Emit& emit) override;
  uint64_t repair_packets_sent() const { return sent_; }

 private:
  void emit_all(std::vector<std::vector<std::byte>> repairs, const Emit& emit);

  uint32_t media_ssrc_;
  sdp::FecParams built_with_;
  std::shared_ptr<const FecSwitch> switch_;
  bool frame_groups_;
  std::optional<FlexfecEncoder> encoder_;
  uint64_t sent_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
