/*
 * Turns the MOLVEX_FLEXFEC text into FEC parameters and builds the host's media configuration from
 * them: H.264-only, send-only video plus a data channel.
 */
#include "host/session/media_engine.hpp"

#include <cstdlib>
#include <limits>

#include "core/base/text.hpp"
#include "core/base/utf8_check.hpp"

namespace molvex_host {

namespace {

// One number of the FEC setting "n,m": decimal digits after an optional "+", within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit accumulator far from overflow: "4294967296" is
    // rejected on its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<FecParams> parse_flexfec_setting(std::optional<std::string_view> value) {
  const FecParams defaults{5, 2};
  if (!value) return defaults;
  std::string trimmed = molvex_core::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return defaults;
  if (trimmed == "0") return std::nullopt;
  // Setting the ASCII lowercase bit makes the match case-insensitive, so "OFF" and "Off" both turn
  // FEC off.
  if (trimmed.size() == 3 && (trimmed[0] | 0x20) == 'o' && (trimmed[1] | 0x20) == 'f' && (trimmed[2] | 0x20) == 'f') {
    return std::nullopt;
  }
  auto comma = trimmed.find(',');
  if (comma == std::string::npos) return std::nullopt;
  // Each side of the first comma is trimmed separately: " 8 , 3 " gives (8, 3). A second comma
  // leaves the right side non-numeric, which rejects the whole setting.
  auto n = parse_u32(molvex_core::trim_unicode_whitespace(std::string_view(trimmed).substr(0, comma)));
  auto m = parse_u32(molvex_core::trim_unicode_whitespace(std::string_view(trimmed).substr(comma + 1)));
  if (!n || !m) return std::nullopt;
  if (*n < 1 || *n > 48 || *m < 1 || *m > *n) return std::nullopt;
  return FecParams{*n, *m};
}

std::optional<FecParams> flexfec_from_env() {
  const char* raw = std::getenv("MOLVEX_FLEXFEC");
  // Unset or invalid UTF-8 takes the unset path, which returns the defaults (5, 2).
  if (!raw || !molvex_core::is_valid_utf8(raw)) return parse_flexfec_setting(std::nullopt);
  return parse_flexfec_setting(std::string_view(raw));
}

molvex_platform::webrtc::MediaConfig host_media_config(std::optional<FecParams> flexfec) {
  namespace sdp = molvex_platform::webrtc::sdp;
  molvex_platform::webrtc::MediaConfig media;
  media.video_codecs = {sdp::h264_codec()};
  media.video_features.flexfec = flexfec;
  media.receive_video = false;  // the host only sends
  media.data_channel = true;
  return media;
}

}  // namespace molvex_host
