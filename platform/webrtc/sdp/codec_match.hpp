#pragma once
// Codec matching by rtpmap and fmtp. Chromium offers H.264 under several payload numbers that
// differ only in profile and packetization mode, so numbers alone would pick the wrong one.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/webrtc/sdp/features.hpp"
#include "platform/webrtc/sdp/section_reader.hpp"

namespace molvex_platform::webrtc::sdp {

enum class H264Profile { constrained_baseline, baseline, main, constrained_high, high, predictive_high_444, unknown };

// From a "profile-level-id" (6 hex digits); an absent one means 42000a (RFC 6184 section 8.1).
H264Profile h264_profile(std::string_view fmtp);
// "packetization-mode", 0 when absent.
unsigned h264_packetization_mode(std::string_view fmtp);
// The value of `key` in a "k=v;k=v" fmtp line.
std::optional<std::string_view> fmtp_param(std::string_view fmtp, std::string_view key);

// Same name (ASCII case ignored) and clock rate; for H.264 also the same profile and
// packetization mode (levels may differ: level-asymmetry-allowed); for other codecs except VP8 and
// flexfec-03 the same fmtp text.
bool codec_matches(const CodecSpec& ours, const Codec& theirs);

// The first of `offered` that matches `ours`.
std::optional<Codec> find_matching_codec(const CodecSpec& ours, const std::vector<Codec>& offered);

}  // namespace molvex_platform::webrtc::sdp
