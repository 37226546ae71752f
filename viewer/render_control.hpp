#pragma once
// The meeting point of the page commands, the video thread and the render thread: the layout, the
// newest decoded frame and the stop request, under one lock with one condition variable.
#include <condition_variable>
#include <mutex>
#include <optional>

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
  bool dirty = false;
  bool stop = false;
};

}  // namespace molvex_viewer
