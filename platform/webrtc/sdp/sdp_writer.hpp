#pragma once
// Prints a description with CRLF line ends in the order of the model: v, o, s, c, b, t, session
// attributes, then each section's m, c, b and attributes.
#include <string>

#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_platform::webrtc::sdp {

std::string write_sdp(const SessionDescription& desc);

}  // namespace molvex_platform::webrtc::sdp
