#pragma once
// The software presenter's work off the main thread: the shown part of one I420 picture converted
// to a cairo RGB24 image at the size it is shown at with libyuv, so the main thread only copies
// ready pixels. Only what changed is converted: the picture is compared with the last one by 16x16
// blocks (picture_diff.hpp), the changed blocks are converted into an RGB copy of the shown part
// kept at the picture's size, and only the image pixels those blocks reach through the scaler's
// filter are scaled from it again (libyuv's clipped scale writes exactly the pixels a whole scale
// would). Images come back to a small pool when the screen is done with them (a 60 fps stream would
// otherwise map and unmap megabytes per frame); each remembers which conversion it holds, so one
// taken again is brought up to date with the parts changed since, not converted whole.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cairo.h>

#include "platform/glview/picture_view.hpp"
#include "picture_diff.hpp"

namespace molvex_platform::glview {

using SoftImage = std::shared_ptr<cairo_surface_t>;

// A converted picture and, when the one converted before it was of the same picture, part and
// size, the parts in which the two may differ (image pixels; empty: none). None: all of it is new.
struct SoftConversion {
  SoftImage image;
  std::optional<std::vector<cairo_rectangle_int_t>> changed;
};

// Which part of the picture (fractions, as PictureDraw's u0..v1), at what size, and how.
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
  SoftConversion convert(const PictureFrame& frame, const SoftTarget& target);
  // Before the first picture, once its size is known: the buffers and images its conversion will
  // use are made and touched now, so that conversion only converts (on a busy machine the pages of a
  // first 1080p conversion took 100-300 ms to come). The conversions give the same images. Once
  // `give_way` (asked every millisecond while the images are made) is true, only what the first
  // conversion needs is finished (its buffers and one image); the further images the conversions
  // circulate through are left to come when first used.
  void prepare(int picture_w, int picture_h, const SoftTarget& target, const std::function<bool()>& give_way = {});
  // Image pixels written by the conversions so far.
  std::uint64_t written() const { return written_; }

  struct Pool;
  // The shown part of a picture in whole pixels, and how it is scaled.
  struct Crop {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, cw = 0, ch = 0;
    bool scaled = false, shrink_much = false;
  };
  // What a conversion was made of: a conversion of anything else starts afresh.
  struct Shape {
    int frame_w = 0, frame_h = 0, x0 = 0, y0 = 0, crop_w = 0, crop_h = 0, width = 0, height = 0;
    int filter = 0;
    bool bt709 = false;
    bool operator==(const Shape&) const = default;
  };

 private:
  PictureDiff diff_;
  Shape shape_;
  std::vector<std::uint8_t> rgb_;     // the shown part converted at the picture's size, when it is scaled
  std::vector<std::uint8_t> scaled_;  // the shown part scaled whole, I420, when shown at under half its size
  std::uint64_t generation_ = 0;   // of the last conversion; 0: none
  // The image parts each recent conversion changed, oldest first, since the last that started afresh.
  std::vector<std::pair<std::uint64_t, std::vector<cairo_rectangle_int_t>>> history_;
  std::uint64_t written_ = 0;
  std::shared_ptr<Pool> pool_;
};

}  // namespace molvex_platform::glview
