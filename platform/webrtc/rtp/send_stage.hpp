#pragma once
// One feature of the outgoing path. The packet given to on_rtp continues down the pipeline by
// itself; `emit` hands an extra packet (a resend, a repair packet) to the stages after this one.
#include <functional>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/rtp_packet.hpp"

namespace molvex_platform::webrtc::rtp {

using Emit = std::function<void(RtpPacket&)>;

class SendStage {
 public:
  virtual ~SendStage() = default;
  virtual void on_rtp(RtpPacket& packet, const Emit& emit) = 0;
  virtual void on_rtcp(const RtcpBatch& /*batch*/, const Emit& /*emit*/) {}  // parsed once, read by all
};

}  // namespace molvex_platform::webrtc::rtp
