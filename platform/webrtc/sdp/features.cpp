/*
 * Builds the registered codec specs from the payload-type constants; FlexFEC's fmtp carries the
 * repair window, e.g. "repair-window=10000000".
 */
#include "platform/webrtc/sdp/features.hpp"

#include <fmt/format.h>

namespace molvex_platform::webrtc::sdp {

CodecSpec h264_codec() {
  return {"H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", kH264PayloadType};
}

CodecSpec vp8_codec() { return {"VP8", 90000, "", kVp8PayloadType}; }

CodecSpec flexfec_codec() {
  return {"flexfec-03", 90000, fmt::format("repair-window={}", kFlexfecRepairWindowUs), kFlexfecPayloadType};
}

}  // namespace molvex_platform::webrtc::sdp
