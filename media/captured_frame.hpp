#pragma once
// One captured picture as the frame sink receives it.
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/capture/pixel_buffer.hpp"

namespace molvex_media {

using MonoTime = std::chrono::steady_clock::time_point;

struct CapturedFrame {
  molvex_platform::capture::PixelBufferRef pixels;  // NV12, BT.709 limited range; shared, read-only
  MonoTime captured_at;                             // when the pixels were taken (else handed over)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Called on the source's own thread, one frame at a time: must be thread-safe and return quickly.
using FrameSink = std::function<void(CapturedFrame)>;

}  // namespace molvex_media
