#pragma once
// The software presenter's work off the main thread: the shown part of one I420 picture scaled to
// the size it is shown at and converted to a cairo RGB24 image with libyuv, so the main thread only
// copies ready pixels. The picture is scaled while still I420 and converted at the shown size: a
// 1080p picture shown at 720p took 11 ms of CPU through libswscale's generic scaler, and takes about
// 4 ms this way. Images come back to a small pool when the screen is done with them: a
// 60 fps stream would otherwise map and unmap megabytes per frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <cairo.h>

#include "platform/glview/gl_view.hpp"

namespace molvex_platform::glview {

using SoftImage = std::shared_ptr<cairo_surface_t>;

// A converted picture and, when the one converted before it had the same size, the parts in which
// the two differ (image pixels; empty: none). None: all of it is new.
struct SoftConversion {
  SoftImage image;
  std::optional<std::vector<cairo_rectangle_int_t>> changed;
};

// Where two RGB24 images of one size differ: runs of changed rows, each with the columns that
// changed in it; runs closer than a few rows are joined, and there are never more than a few.
std::vector<cairo_rectangle_int_t> changed_rects(cairo_surface_t* before, cairo_surface_t* after);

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

  // No image for an empty picture or target, or when an image cannot be had. One caller at a time.
  SoftConversion convert(const GlFrame& frame, const SoftTarget& target);

  struct Pool;

 private:
  std::vector<std::uint8_t> scaled_;  // the shown part scaled, I420, before conversion
  SoftImage last_;                     // the last conversion, which the next is compared with
  std::shared_ptr<Pool> pool_;
};

}  // namespace molvex_platform::glview
