#pragma once
// The page picks the stream's quality preset by telling the host on "ctrl" ({"t": "quality",
// "level": ...}, on the channel's opening and on every change). The session reads the preset's
// frame rate from that message as it goes out, to bound how many frames it decodes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace molvex_viewer {

// The frame rate of the preset a ctrl message the page sends asks for; none for any other message.
std::optional<std::uint32_t> chosen_frame_rate(std::string_view ctrl_text);

}  // namespace molvex_viewer
