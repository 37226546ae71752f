#pragma once
// The software presenter's work off the main thread: the shown part of one I420 picture scaled to
// the size it is shown at and converted to a cairo RGB24 image by libswscale, so the main thread
// only copies ready pixels. Images come back to a small pool when the screen is done with them: a
// 60 fps stream would otherwise map and unmap megabytes per frame.
#include <memory>

#include <cairo.h>

#include "platform/glview/gl_view.hpp"

struct SwsContext;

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

  // Null for an empty picture or target, or when swscale refuses the sizes. One caller at a time.
  SoftImage convert(const GlFrame& frame, const SoftTarget& target);

  struct Pool;

 private:
  struct Key {
    int src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
    bool nearest = false, bt709 = false;
    bool operator==(const Key&) const = default;
  };
  bool prepare(const Key& key);

  SwsContext* sws_ = nullptr;
  Key key_;
  struct Frames;
  std::unique_ptr<Frames> frames_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace molvex_platform::glview
