#include "soft_picture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

namespace molvex_platform::glview {

static_assert(std::endian::native == std::endian::little, "libyuv's ARGB is cairo's RGB24 only on little-endian machines");

struct SoftConverter::Pool {
  std::mutex mutex;
  std::vector<cairo_surface_t*> spare;  // each of the newest size
  int width = 0, height = 0;

  ~Pool() {
    for (cairo_surface_t* s : spare) cairo_surface_destroy(s);
  }
  cairo_surface_t* take(int w, int h) {
    {
      std::lock_guard lock(mutex);
      if (w != width || h != height) {
        for (cairo_surface_t* s : spare) cairo_surface_destroy(s);
        spare.clear();
        width = w;
        height = h;
      } else if (!spare.empty()) {
        cairo_surface_t* s = spare.back();
        spare.pop_back();
        return s;
      }
    }
    return cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  }
  void give_back(cairo_surface_t* s) {
    {
      std::lock_guard lock(mutex);
      // Three cover one on the screen, one waiting and one being written.
      if (cairo_image_surface_get_width(s) == width && cairo_image_surface_get_height(s) == height &&
          spare.size() < 3) {
        spare.push_back(s);
        return;
      }
    }
    cairo_surface_destroy(s);
  }
};

SoftConverter::SoftConverter() : pool_(std::make_shared<Pool>()) {}

SoftConverter::~SoftConverter() = default;

SoftConversion SoftConverter::convert(const GlFrame& f, const SoftTarget& t) {
  if (f.width <= 0 || f.height <= 0 || !f.y || !f.u || !f.v || t.width <= 0 || t.height <= 0) return {};
  // The shown part in whole pixels, starting on even ones so the half-size chroma lines up.
  auto clamp01 = [](float x) { return std::clamp(x, 0.f, 1.f); };
  const int x0 = static_cast<int>(std::floor(clamp01(t.u0) * f.width)) & ~1;
  const int y0 = static_cast<int>(std::floor(clamp01(t.v0) * f.height)) & ~1;
  const int x1 = std::min(f.width, static_cast<int>(std::ceil(clamp01(t.u1) * f.width)));
  const int y1 = std::min(f.height, static_cast<int>(std::ceil(clamp01(t.v1) * f.height)));
  const int cw = x1 - x0, ch = y1 - y0;
  if (cw < 1 || ch < 1) return {};

  cairo_surface_t* surface = pool_->take(t.width, t.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  cairo_surface_flush(surface);
  const std::uint8_t* y = f.y + static_cast<std::ptrdiff_t>(y0) * f.y_stride + x0;
  const std::uint8_t* u = f.u + static_cast<std::ptrdiff_t>(y0 / 2) * f.u_stride + x0 / 2;
  const std::uint8_t* v = f.v + static_cast<std::ptrdiff_t>(y0 / 2) * f.v_stride + x0 / 2;
  int y_stride = f.y_stride, u_stride = f.u_stride, v_stride = f.v_stride;
  if (cw != t.width || ch != t.height) {
    // Bilinear down to half the size; beyond that it would skip source pixels, so a box filter
    // averages them. Pixel-exact pictures are never scaled by more than a pixel or so: nearest.
    const bool shrink_much = cw > 2 * t.width || ch > 2 * t.height;
    const libyuv::FilterMode filter =
        t.nearest ? libyuv::kFilterNone : shrink_much ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    const int sw = t.width, sh = t.height, cws = (sw + 1) / 2, chs = (sh + 1) / 2;
    const std::size_t luma = static_cast<std::size_t>(sw) * sh, chroma = static_cast<std::size_t>(cws) * chs;
    scaled_.resize(luma + 2 * chroma);
    std::uint8_t* sy = scaled_.data();
    std::uint8_t* su = sy + luma;
    std::uint8_t* sv = su + chroma;
    if (libyuv::I420Scale(y, y_stride, u, u_stride, v, v_stride, cw, ch, sy, sw, su, cws, sv, cws, sw, sh, filter) != 0) {
      pool_->give_back(surface);
      return {};
    }
    y = sy, u = su, v = sv;
    y_stride = sw, u_stride = v_stride = cws;
  }
  // Limited-range YCbCr in, full-range RGB out, with the picture's own matrix; libyuv's ARGB is
  // B, G, R, A in memory, which is cairo's RGB24 on a little-endian machine.
  const libyuv::YuvConstants* matrix = t.bt709 ? &libyuv::kYuvH709Constants : &libyuv::kYuvI601Constants;
  libyuv::I420ToARGBMatrix(y, y_stride, u, u_stride, v, v_stride, cairo_image_surface_get_data(surface),
                           cairo_image_surface_get_stride(surface), matrix, t.width, t.height);
  cairo_surface_mark_dirty(surface);
  std::weak_ptr<Pool> pool = pool_;
  SoftConversion out;
  out.image = SoftImage(surface, [pool](cairo_surface_t* s) {
    if (auto p = pool.lock()) {
      p->give_back(s);
    } else {
      cairo_surface_destroy(s);
    }
  });
  if (last_ && cairo_image_surface_get_width(last_.get()) == t.width &&
      cairo_image_surface_get_height(last_.get()) == t.height) {
    out.changed = changed_rects(last_.get(), surface);
  }
  last_ = out.image;
  return out;
}

std::vector<cairo_rectangle_int_t> changed_rects(cairo_surface_t* before, cairo_surface_t* after) {
  // Runs of changed rows fewer than this apart become one: each part costs the X server a request
  // and GTK a pass over its widgets, while a few unchanged rows cost little.
  constexpr int kJoinRows = 16;
  constexpr std::size_t kMostRects = 8;
  std::vector<cairo_rectangle_int_t> rects;
  const int w = cairo_image_surface_get_width(after), h = cairo_image_surface_get_height(after);
  if (cairo_image_surface_get_width(before) != w || cairo_image_surface_get_height(before) != h) {
    rects.push_back({0, 0, w, h});
    return rects;
  }
  const unsigned char* a = cairo_image_surface_get_data(before);
  const unsigned char* b = cairo_image_surface_get_data(after);
  const int sa = cairo_image_surface_get_stride(before), sb = cairo_image_surface_get_stride(after);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    const auto* ra = reinterpret_cast<const std::uint32_t*>(a + static_cast<std::ptrdiff_t>(y) * sa);
    const auto* rb = reinterpret_cast<const std::uint32_t*>(b + static_cast<std::ptrdiff_t>(y) * sb);
    if (std::memcmp(ra, rb, row_bytes) == 0) continue;
    int x0 = 0, x1 = w;
    while (x0 < x1 && ra[x0] == rb[x0]) ++x0;
    while (x1 > x0 && ra[x1 - 1] == rb[x1 - 1]) --x1;
    cairo_rectangle_int_t* last = rects.empty() ? nullptr : &rects.back();
    if (last && (y - (last->y + last->height) < kJoinRows || rects.size() == kMostRects)) {
      const int left = std::min(last->x, x0), right = std::max(last->x + last->width, x1);
      last->x = left;
      last->width = right - left;
      last->height = y + 1 - last->y;
    } else {
      rects.push_back({x0, y, x1 - x0, 1});
    }
  }
  return rects;
}

}  // namespace molvex_platform::glview
