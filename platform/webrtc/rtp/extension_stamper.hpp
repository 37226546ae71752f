#pragma once
// Writes the negotiated header extensions: the transport-wide sequence number (one counter across
// media, FlexFEC and resends, as transport-cc feedback reports every packet on the transport) and
// the MID that lets a BUNDLE receiver route packets before it has seen our SSRC.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/rtp/send_stage.hpp"

namespace molvex_platform::webrtc::rtp {

class ExtensionStamper final : public SendStage {
 public:
  ExtensionStamper(std::optional<uint8_t> twcc_ext, std::optional<uint8_t> mid_ext, std::string mid,
                   uint16_t first_sequence = 1);
  void on_rtp(RtpPacket& packet, const Emit& emit) override;
  void stamp(RtpPacket& packet);
  uint16_t next_sequence() const { return next_; }

 private:
  std::optional<uint8_t> twcc_ext_, mid_ext_;
  std::string mid_;
  uint16_t next_;
};

}  // namespace molvex_platform::webrtc::rtp
