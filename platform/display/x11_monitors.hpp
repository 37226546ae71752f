#pragma once
// XRandR monitor reading shared by the display list and the capture source, so both name a
// monitor by the same id.
#include <cstddef>
#include <optional>
#include <vector>

#include <X11/Xlib.h>

#include "platform/display/display.hpp"

namespace molvex_platform::display {

struct X11Monitors {
  std::vector<MonitorRecord> monitors;
  std::uint32_t main_id = 0;
};

// None when RandR 1.5 is missing or the monitor list cannot be read.
std::optional<X11Monitors> read_x11_monitors(Display* display, std::size_t max_monitors);

}  // namespace molvex_platform::display
