#pragma once
// A decoded picture on its way from the video thread to the renderer, with the instants the latency
// samples need. Shared (never copied): the render slot and the renderer hold references to it.
#include <memory>
#include <optional>

#include "platform/decoder/decoder.hpp"
#include "viewer/clock.hpp"

namespace molvex_viewer {

using molvex_platform::decoder::Codec;
using molvex_platform::decoder::DecodedPicture;
using molvex_platform::decoder::PixelLayout;
using molvex_platform::decoder::Plane;

struct DecodedFrame {
  DecodedPicture picture;
  Instant received;   // arrival of the frame's first packet
  Instant assembled;  // when the assembler completed it
  Instant decoded;    // decode end
  // For the latency samples' finer steps: the arrival of its last packet, the decode's start, its
  // RTP timestamp.
  Instant last_arrival{};
  Instant decode_start{};
  std::uint32_t timestamp = 0;
};

using FrameRef = std::shared_ptr<const DecodedFrame>;

}  // namespace molvex_viewer
