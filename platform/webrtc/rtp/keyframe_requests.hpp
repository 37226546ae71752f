#pragma once
// Key-frame requests for the sender's reader: an inbound RTCP batch reduced to its PLI and FIR
// packets, queued in arrival order; a batch without any is not queued. Outbound messages pass
// through a second queue unchanged. Every other handler has already seen the full batch.
#include <deque>
#include <optional>
#include <variant>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/rtp_packet.hpp"

namespace molvex_platform::webrtc::rtp {

RtcpBatch filter_keyframe_requests(const RtcpBatch& batch);

using MediaMessage = std::variant<RtpPacket, RtcpBatch>;

class KeyframeRequestInterceptor {
 public:
  void handle_read(MediaMessage message);
  std::optional<MediaMessage> next_read();
  void handle_write(MediaMessage message);
  std::optional<MediaMessage> next_write();

 private:
  std::deque<MediaMessage> inbound_, outbound_;
};

}  // namespace molvex_platform::webrtc::rtp
