#pragma once
// The software presenter's work off the main thread: the shown part of one I420 picture scaled to
// the size it is shown at and converted to a cairo RGB24 image with libyuv, so the main thread only
// copies ready pixels. The picture is scaled while still I420 and converted at the shown size: a
// 1080p picture shown at 720p took 11 ms of CPU through libswscale's generic scaler, and takes about
// 4 ms this way. Images come back to a small pool when the screen is done with them: a
// 60 fps stream would otherwise map and unmap megabytes per frame.
#include <cstdint>
#include <memory>
#include <vector>

#include <cairo.h>

#include "platform/glview/gl_view.hpp"

namespace molvex_platform::glview {

using SoftImage = std::shared_ptr<cairo_surface_t>;

// Which part of the picture (fractions, as GlDraw's u0..v1), at what size, and how.
struct SoftTarget {
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  int width = 0, height = 0;
  bool nearest = false;
  bool bt709 = false;
};

class SoftConverter {
 public:
  SoftConverter();
  ~SoftConverter();
  SoftConverter(const SoftConverter&) = delete;
  SoftConverter& operator=(const SoftConverter&) = delete;

  // Null for an empty picture or target, or when an image cannot be had. One caller at a time.
  SoftImage convert(const GlFrame& frame, const SoftTarget& target);

  struct Pool;

 private:
  std::vector<std::uint8_t> scaled_;  // the shown part scaled, I420, before conversion
  std::shared_ptr<Pool> pool_;
};

}  // namespace molvex_platform::glview
