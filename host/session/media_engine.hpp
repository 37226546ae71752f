#pragma once
// What the host's peer connection offers: H.264 (payload type 102, Constrained Baseline 3.1,
// packetization mode 1) with ccm fir, nack, nack pli and transport-cc feedback, the mid, stream-id
// and transport-wide-cc header extensions, and FlexFEC-03 unless MOLVEX_FLEXFEC turns it off.
#include <optional>
#include <string_view>

#include "platform/webrtc/config.hpp"

namespace molvex_host {

using FecParams = molvex_platform::webrtc::sdp::FecParams;

// MOLVEX_FLEXFEC: unset or blank: on with (5, 2); "0" or "off" (any case): off; "N,M" with
// 1 <= N <= 48 and 1 <= M <= N: on with (N, M); anything else: off.
std::optional<FecParams> parse_flexfec_setting(std::optional<std::string_view> value);
// Reads the environment variable (not valid UTF-8 counts as unset).
std::optional<FecParams> flexfec_from_env();

molvex_platform::webrtc::MediaConfig host_media_config(std::optional<FecParams> flexfec);

}  // namespace molvex_host
