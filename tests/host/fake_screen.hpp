#pragma once
// Pictures for the fake capture's stream, shared by the session harness and the Chromium tests:
// a grey ramp that moves with `phase`, so every pushed frame differs.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/capture/testing/fake_capture.hpp"

namespace molvex_host::testing {

inline void paint_ramp(molvex_platform::capture::PixelBuffer& buffer, int phase) {
  const std::uint32_t w = buffer.width(), h = buffer.height();
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = buffer.y() + y * buffer.stride();
    for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(16 + (x + y + static_cast<std::uint32_t>(phase)) % 200);
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    std::uint8_t* row = buffer.uv() + y * buffer.stride();
    for (std::uint32_t x = 0; x < w; ++x) row[x] = 128;
  }
}

// One picture at the stream's current capture size, painted by `paint`; false without a stream
// or when the stream has no handler left.
inline bool push_painted(const std::shared_ptr<molvex_platform::capture::FakeStreamState>& stream,
                         const std::function<void(molvex_platform::capture::PixelBuffer&)>& paint) {
  if (!stream) return false;
  std::uint32_t w, h;
  {
    std::lock_guard lock(stream->mutex);
    w = stream->config.width;
    h = stream->config.height;
  }
  auto buffer = std::make_shared<molvex_platform::capture::PixelBuffer>(w, h);
  paint(*buffer);
  return stream->push(buffer);
}

}  // namespace molvex_host::testing
