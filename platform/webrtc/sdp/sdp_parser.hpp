#pragma once
// Reads descriptions written by browsers and by us. Tolerant where browsers differ (CRLF or LF,
// credentials and fingerprints at session or media level, unknown attributes and line types,
// rejected sections); strict only where a misread would change what we connect to.
// Never throws: any input gives a description or an error text.
#include <string>
#include <string_view>
#include <variant>

#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_platform::webrtc::sdp {

struct SdpError {
  std::string text;
};

std::variant<SessionDescription, SdpError> parse_sdp(std::string_view text);

}  // namespace molvex_platform::webrtc::sdp
