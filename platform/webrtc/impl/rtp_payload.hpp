#pragma once
// The fixed RTP header fields and the payload bounds of one packet (RFC 3550 5.1): CSRCs, the
// header extension and padding skipped. Enough for the receive queue and the counters; the feature
// stages read extensions themselves.
#include <cstdint>
#include <optional>

#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc {

struct RtpView {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
};

std::optional<RtpView> view_rtp(Bytes packet);

}  // namespace molvex_platform::webrtc
