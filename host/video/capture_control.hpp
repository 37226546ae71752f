#pragma once
// Reconfiguring the video of a running session: (re)opening the capture of a display, and a new
// quality preset.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "host/video/quality_preset.hpp"
#include "media/display_info.hpp"

namespace molvex_host {

struct HostSession;

using CaptureOpen = std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string>;

// Destroys the running capture, starts one of `display` (on the blocking pool), forces a key
// frame for its first picture. The size, or the source's error text (no capture runs then).
boost::asio::awaitable<CaptureOpen> open_capture(HostSession& session, molvex_media::DisplayInfo display,
                                                 std::uint32_t max_width, std::uint32_t fps);

// Applies a preset: rate to the encoder and sender; the capture reopened only when its width
// limit or frame rate changed. A failed reopen ends the session with "capture-failed".
boost::asio::awaitable<void> apply_quality(HostSession& session, QualityPreset preset);

// The session's bitrate into the encoder (bitrate, fps, then the reconfigure flag) and the sender.
void publish_rate(HostSession& session);

}  // namespace molvex_host
