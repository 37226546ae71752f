/*
 * Fits a display size under a width limit, keeping the aspect ratio, rounding the height to
 * sixteens and keeping both sides even.
 */
#include "media/capture_size.hpp"

#include <algorithm>
#include <cmath>

namespace molvex_media {

std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t max_width) {
  std::uint32_t w = width, h = height;
  if (max_width != 0 && width > max_width) {
    w = max_width;
    // For example, 3840x2160 under 1920 gives 2160 x 0.5 / 16 = 67.5, which rounds to 68, so h =
    // 1088.
    double sixteenths = std::round(double(height) * (double(max_width) / double(width)) / 16.0);  // half away from 0
    sixteenths = std::clamp(sixteenths, 0.0, 4294967295.0);
    double scaled = 16.0 * sixteenths;
    h = scaled >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(scaled);
    h = std::max<std::uint32_t>(h, 16);
  }
  // The even mask turns an odd width such as 1919 into 1918, and a result of 0 or 1 becomes 2.
  w = std::max<std::uint32_t>(w & ~1u, 2);
  h = std::max<std::uint32_t>(h & ~1u, 2);
  return {w, h};
}

}  // namespace molvex_media
