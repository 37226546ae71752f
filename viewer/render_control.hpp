#pragma once
// State shared by the page-command handlers, the video thread and the render thread (layout,
// latest decoded frame, stop request): one lock, one condition variable.
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>
#include <utility>

#include "viewer/clock.hpp"
#include "viewer/decoded_frame.hpp"
#include "viewer/layout.hpp"

namespace molvex_viewer {

struct RenderSlot {
  FrameRef frame;
  std::optional<Instant> decoded;  // present exactly while the slot holds a frame not yet taken
};

struct RenderControl {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Layout> layout;
  RenderSlot slot;
  // The picture size the stream announced (its first parameter sets), while the first picture is
  // still being decoded: the renderer prepares for it meanwhile.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> announced;
  bool dirty = false;
  bool stop = false;
};

}  // namespace molvex_viewer
