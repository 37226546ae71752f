#pragma once
// What one outgoing video stream needs to know about itself: built from the negotiated video
// section, read by the pipeline builder to decide which stages exist.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc::rtp {

struct StreamInfo {
  uint32_t ssrc = 0, fec_ssrc = 0;  // fec_ssrc 0: no FlexFEC stream
  uint8_t pt = 0, fec_pt = 0;
  uint32_t clock_rate = 90000;
  bool nack = false;
  std::optional<uint8_t> twcc_ext, mid_ext;
  std::string mid;
  std::string cname;
  sdp::FecParams fec_params;  // N media and M repair packets per group, when fec_ssrc is set
};

// `fec`: the sender's group sizes (the host's setting); used only when FlexFEC was agreed.
inline StreamInfo stream_info_from(const sdp::NegotiatedVideo& video, std::string cname, sdp::FecParams fec = {}) {
  StreamInfo info;
  info.ssrc = video.local_ssrc;
  if (video.fec_payload_type && video.local_fec_ssrc) {
    info.fec_ssrc = video.local_fec_ssrc;
    info.fec_pt = *video.fec_payload_type;
  }
  info.pt = video.codec.payload_type;
  info.clock_rate = video.codec.clock_rate;
  info.nack = video.nack;
  info.twcc_ext = video.twcc_ext;
  info.mid_ext = video.mid_ext;
  info.mid = video.mid;
  info.cname = std::move(cname);
  info.fec_params = fec;
  return info;
}

}  // namespace molvex_platform::webrtc::rtp
