#pragma once
// The displays the host can capture, with the geometry capture, input and cursor reports need.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/display.hpp"

namespace molvex_media {

struct DisplayInfo {
  std::string id;    // the platform display id in decimal
  std::string name;  // shown to the viewer
  double x = 0, y = 0;
  double width = 0, height = 0;  // bounds in points
  double scale = 1.0;            // pixel_width / width
  std::uint32_t pixel_width = 0, pixel_height = 0;
  bool primary = false;
};

inline constexpr std::size_t kMaxDisplays = 16;

// Never fails: no capture access or an unreadable list gives an empty list. Primary first.
std::vector<DisplayInfo> list_displays(molvex_platform::display::DisplayProvider& provider);
// The desktop's own displays.
std::vector<DisplayInfo> list_displays();

}  // namespace molvex_media
