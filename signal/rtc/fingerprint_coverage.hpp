#pragma once
// Closes the gap between the fingerprint MAC, which covers a canonical list found by a line scan,
// and the SDP parser that DTLS reads: every fingerprint attribute the parser finds must be one of
// the covered entries, or the description is refused.
#include <optional>
#include <string>
#include <string_view>

#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_signal::rtc {

using molvex_platform::webrtc::sdp::SdpType;

// True when `key`, without surrounding Unicode white space, is "fingerprint" in any ASCII case.
bool is_fingerprint_attr(std::string_view key);

// `covered` is the canonical fingerprint list the MAC was checked over ("alg VALUE" entries
// joined by ","; the core's sdp_fingerprints of the same text). Returns nothing on success, or
// the error text: "解析 {type} 失败：{why}", "{type} 里有未经 fmac 认证的 DTLS 指纹",
// "{type} 里没有 DTLS 指纹".
std::optional<std::string> verify_sdp_fingerprints_covered(SdpType type, std::string_view sdp,
                                                           std::string_view covered);

}  // namespace molvex_signal::rtc
