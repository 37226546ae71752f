#include "soft_picture.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include "core/base/named_thread.hpp"

namespace molvex_platform::glview {

static_assert(std::endian::native == std::endian::little, "libyuv's ARGB is cairo's RGB24 only on little-endian machines");

namespace {

// The conversion an image holds, kept with the image.
const cairo_user_data_key_t kGenerationKey{};

std::uint64_t generation_of(cairo_surface_t* s) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cairo_surface_get_user_data(s, &kGenerationKey)));
}

void set_generation(cairo_surface_t* s, std::uint64_t g) {
  cairo_surface_set_user_data(s, &kGenerationKey, reinterpret_cast<void*>(static_cast<std::uintptr_t>(g)), nullptr);
}

cairo_rectangle_int_t bounds(const std::vector<cairo_rectangle_int_t>& rects) {
  int x0 = rects.front().x, y0 = rects.front().y, x1 = x0 + rects.front().width, y1 = y0 + rects.front().height;
  for (const cairo_rectangle_int_t& r : rects) {
    x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width), y1 = std::max(y1, r.y + r.height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// The image pixels a changed part of the picture (crop pixels) reaches when `src_w` x `src_h` is
// scaled to `dst_w` x `dst_h`: its place scaled, widened by the filter's reach (a bilinear tap
// reads one source pixel on either side, which an enlargement spreads over several image pixels),
// clipped to the image.
cairo_rectangle_int_t reach(const cairo_rectangle_int_t& r, int src_w, int src_h, int dst_w, int dst_h) {
  const double sx = double(dst_w) / src_w, sy = double(dst_h) / src_h;
  const int mx = static_cast<int>(std::ceil(std::max(1.0, sx))) + 2, my = static_cast<int>(std::ceil(std::max(1.0, sy))) + 2;
  const int x0 = std::max(0, static_cast<int>(std::floor(r.x * sx)) - mx);
  const int y0 = std::max(0, static_cast<int>(std::floor(r.y * sy)) - my);
  const int x1 = std::min(dst_w, static_cast<int>(std::ceil((r.x + r.width) * sx)) + mx);
  const int y1 = std::min(dst_h, static_cast<int>(std::ceil((r.y + r.height) * sy)) + my);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

}  // namespace

namespace {

// How much of an image is touched between two looks at whether to stop preparing.
constexpr std::size_t kTouchStep = std::size_t(1) << 20;

}  // namespace

struct SoftConverter::Pool {
  std::mutex mutex;
  std::vector<cairo_surface_t*> spare;  // each of the newest size
  int width = 0, height = 0;

  ~Pool() {
    for (cairo_surface_t* s : spare) cairo_surface_destroy(s);
  }
  // A new size drops the images of the old one. Whether it was new; `mutex` held.
  bool resize_locked(int w, int h) {
    if (w == width && h == height) return false;
    for (cairo_surface_t* s : spare) cairo_surface_destroy(s);
    spare.clear();
    width = w;
    height = h;
    return true;
  }
  cairo_surface_t* take(int w, int h) {
    {
      std::lock_guard lock(mutex);
      if (!resize_locked(w, h) && !spare.empty()) {
        // The most recently returned holds the newest conversion: the least to bring up to date.
        cairo_surface_t* s = spare.back();
        spare.pop_back();
        return s;
      }
    }
    return cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  }
  // Images of this size made ahead and their pixels touched, as many as circulate: the first
  // picture's whole, the others until `stop` (one touched in part is kept: its pixels are zero
  // either way).
  void warm(int w, int h, const std::atomic<bool>& stop) {
    std::lock_guard lock(mutex);
    resize_locked(w, h);
    while (spare.size() < 3 && (spare.empty() || !stop)) {
      const bool first = spare.empty();
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return;
      }
      cairo_surface_flush(s);
      unsigned char* data = cairo_image_surface_get_data(s);
      const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * static_cast<std::size_t>(h);
      for (std::size_t at = 0; at < bytes && (first || !stop); at += kTouchStep) {
        std::memset(data + at, 0, std::min(kTouchStep, bytes - at));
      }
      cairo_surface_mark_dirty(s);
      spare.push_back(s);
    }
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

namespace {

SoftConverter::Crop crop_of(int picture_w, int picture_h, const SoftTarget& t) {
  SoftConverter::Crop c;
  // Starting on even pixels so the half-size chroma lines up.
  auto clamp01 = [](float x) { return std::clamp(x, 0.f, 1.f); };
  c.x0 = static_cast<int>(std::floor(clamp01(t.u0) * picture_w)) & ~1;
  c.y0 = static_cast<int>(std::floor(clamp01(t.v0) * picture_h)) & ~1;
  c.x1 = std::min(picture_w, static_cast<int>(std::ceil(clamp01(t.u1) * picture_w)));
  c.y1 = std::min(picture_h, static_cast<int>(std::ceil(clamp01(t.v1) * picture_h)));
  c.cw = c.x1 - c.x0, c.ch = c.y1 - c.y0;
  c.scaled = c.cw != t.width || c.ch != t.height;
  c.shrink_much = c.cw > 2 * t.width || c.ch > 2 * t.height;
  return c;
}

}  // namespace

void SoftConverter::prepare(int picture_w, int picture_h, const SoftTarget& t, const std::function<bool()>& give_way) {
  if (picture_w <= 0 || picture_h <= 0 || t.width <= 0 || t.height <= 0) return;
  const Crop c = crop_of(picture_w, picture_h, t);
  if (c.cw < 1 || c.ch < 1) return;
  std::atomic<bool> stop{false}, warmed{false};
  auto stopped = [&] {
    if (!stop && give_way && give_way()) stop = true;
    return stop.load();
  };
  // A page at a time, the memory of a 1080p picture's buffers and images took 100-300 ms to come on
  // a busy machine: the images are touched on a second thread meanwhile.
  molvex_core::NamedThread images("molvex-prefault", [pool = pool_, w = t.width, h = t.height, &stop, &warmed](std::stop_token) {
    pool->warm(w, h, stop);
    warmed = true;
  });
  // What the first conversion needs is made whole whatever comes: it would have to make it itself.
  diff_.prepare(picture_w, picture_h);
  const std::size_t rgb = static_cast<std::size_t>(c.cw) * c.ch * 4;
  if (c.scaled && !c.shrink_much && rgb_.size() < rgb) rgb_.resize(rgb);
  const std::size_t luma = static_cast<std::size_t>(t.width) * t.height;
  const std::size_t chroma = static_cast<std::size_t>((t.width + 1) / 2) * ((t.height + 1) / 2);
  if (c.shrink_much && scaled_.size() < luma + 2 * chroma) scaled_.resize(luma + 2 * chroma);
  // The images the later conversions circulate through are left once the picture is there.
  while (!warmed && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  images.join();
}

SoftConversion SoftConverter::convert(const PictureFrame& f, const SoftTarget& t) {
  if (f.width <= 0 || f.height <= 0 || !f.y || !f.u || !f.v || t.width <= 0 || t.height <= 0) return {};
  // The shown part in whole pixels.
  const Crop crop = crop_of(f.width, f.height, t);
  const int x0 = crop.x0, y0 = crop.y0, x1 = crop.x1, y1 = crop.y1;
  const int cw = crop.cw, ch = crop.ch;
  if (cw < 1 || ch < 1) return {};
  const bool scaled = crop.scaled;
  // Bilinear down to half the size; beyond that it would skip source pixels, so a box filter
  // averages them. Pixel-exact pictures are never scaled by more than a pixel or so: nearest.
  const bool shrink_much = crop.shrink_much;
  const libyuv::FilterMode filter =
      t.nearest ? libyuv::kFilterNone : shrink_much ? libyuv::kFilterBox : libyuv::kFilterBilinear;

  cairo_surface_t* surface = pool_->take(t.width, t.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  // What changed in the shown part since the last conversion (crop pixels); none: all of it.
  std::optional<std::vector<cairo_rectangle_int_t>> changed = diff_.update(f);
  const Shape shape{f.width, f.height, x0, y0, cw, ch, t.width, t.height, static_cast<int>(filter), t.bt709};
  if (!(shape == shape_) || generation_ == 0) changed.reset();
  if (changed) {
    std::vector<cairo_rectangle_int_t> in_crop;
    for (const cairo_rectangle_int_t& r : *changed) {
      const int rx0 = std::max(r.x, x0), ry0 = std::max(r.y, y0);
      const int rx1 = std::min(r.x + r.width, x1), ry1 = std::min(r.y + r.height, y1);
      if (rx0 < rx1 && ry0 < ry1) in_crop.push_back({rx0 - x0, ry0 - y0, rx1 - rx0, ry1 - ry0});
    }
    changed = std::move(in_crop);
  }
  const std::vector<cairo_rectangle_int_t> source = changed ? *changed : std::vector<cairo_rectangle_int_t>{{0, 0, cw, ch}};
  shape_ = shape;

  // Limited-range YCbCr in, full-range RGB out, with the picture's own matrix; libyuv's ARGB is
  // B, G, R, A in memory, which is cairo's RGB24 on a little-endian machine.
  const libyuv::YuvConstants* matrix = t.bt709 ? &libyuv::kYuvH709Constants : &libyuv::kYuvI601Constants;
  auto to_rgb = [&](const cairo_rectangle_int_t& r, std::uint8_t* dst, int dst_stride) {
    const int px = x0 + r.x, py = y0 + r.y;  // even: blocks and the crop start on even pixels
    libyuv::I420ToARGBMatrix(f.y + static_cast<std::ptrdiff_t>(py) * f.y_stride + px, f.y_stride,
                             f.u + static_cast<std::ptrdiff_t>(py / 2) * f.u_stride + px / 2, f.u_stride,
                             f.v + static_cast<std::ptrdiff_t>(py / 2) * f.v_stride + px / 2, f.v_stride,
                             dst + static_cast<std::ptrdiff_t>(r.y) * dst_stride + static_cast<std::ptrdiff_t>(r.x) * 4,
                             dst_stride, matrix, r.width, r.height);
  };
  // The image parts this conversion changes.
  std::vector<cairo_rectangle_int_t> parts;
  if (scaled) {
    if (!shrink_much) rgb_.resize(static_cast<std::size_t>(cw) * ch * 4);
    for (const cairo_rectangle_int_t& r : source) {
      if (!shrink_much) to_rgb(r, rgb_.data(), cw * 4);
      const cairo_rectangle_int_t d = reach(r, cw, ch, t.width, t.height);
      if (d.width > 0 && d.height > 0) parts.push_back(d);
    }
  } else {
    parts = source;
  }

  // The taken image holds an older conversion (or none): everything changed since then is written.
  const std::uint64_t held = generation_of(surface);
  std::vector<cairo_rectangle_int_t> write;
  const bool known = changed && held != 0 && held >= (history_.empty() ? generation_ : history_.front().first - 1);
  if (known) {
    // A part that keeps changing (a ticking clock) is the same in each: written once.
    auto add = [&write](const cairo_rectangle_int_t& r) {
      const bool covered = std::any_of(write.begin(), write.end(), [&](const cairo_rectangle_int_t& w) {
        return r.x >= w.x && r.y >= w.y && r.x + r.width <= w.x + w.width && r.y + r.height <= w.y + w.height;
      });
      if (!covered) write.push_back(r);
    };
    for (const auto& [g, rects] : history_)
      if (g > held) std::for_each(rects.begin(), rects.end(), add);
    std::for_each(parts.begin(), parts.end(), add);
    // Parts of several conversions overlap: past a few they are written as one.
    if (write.size() > 2 * PictureDiff::kMostRects) write.assign(1, bounds(write));
  } else {
    write.push_back({0, 0, t.width, t.height});
  }
  cairo_surface_flush(surface);
  std::uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (shrink_much && !write.empty()) {
    // libyuv's clipped scale of RGB has no box filter: a picture shown at under half its size is
    // scaled whole while still I420, box-filtered, and converted at the shown size.
    const int sw = t.width, sh = t.height, cws = (sw + 1) / 2, chs = (sh + 1) / 2;
    const std::size_t luma = static_cast<std::size_t>(sw) * sh, chroma = static_cast<std::size_t>(cws) * chs;
    scaled_.resize(luma + 2 * chroma);
    std::uint8_t* sy = scaled_.data();
    std::uint8_t* su = sy + luma;
    std::uint8_t* sv = su + chroma;
    if (libyuv::I420Scale(f.y + static_cast<std::ptrdiff_t>(y0) * f.y_stride + x0, f.y_stride,
                          f.u + static_cast<std::ptrdiff_t>(y0 / 2) * f.u_stride + x0 / 2, f.u_stride,
                          f.v + static_cast<std::ptrdiff_t>(y0 / 2) * f.v_stride + x0 / 2, f.v_stride, cw, ch, sy, sw,
                          su, cws, sv, cws, sw, sh, filter) != 0) {
      diff_.reset();
      generation_ = 0;
      pool_->give_back(surface);
      return {};
    }
    libyuv::I420ToARGBMatrix(sy, sw, su, cws, sv, cws, data, stride, matrix, sw, sh);
    write.assign(1, {0, 0, sw, sh});
  }
  for (const cairo_rectangle_int_t& r : write) {
    if (r.width <= 0 || r.height <= 0) continue;
    if (shrink_much) {
      break;  // written whole above
    } else if (scaled) {
      libyuv::ARGBScaleClip(rgb_.data(), cw * 4, cw, ch, data, stride, t.width, t.height, r.x, r.y, r.width, r.height,
                            filter);
    } else {
      to_rgb(r, data, stride);
    }
  }
  cairo_surface_mark_dirty(surface);
  for (const cairo_rectangle_int_t& r : write) written_ += static_cast<std::uint64_t>(std::max(0, r.width)) * std::max(0, r.height);

  ++generation_;
  set_generation(surface, generation_);
  if (!changed) history_.clear();
  history_.emplace_back(generation_, parts);
  // Three images circulate; a few more conversions cover one that waited on the screen.
  if (history_.size() > 6) history_.erase(history_.begin());

  std::weak_ptr<Pool> pool = pool_;
  SoftConversion out;
  out.image = SoftImage(surface, [pool](cairo_surface_t* s) {
    if (auto p = pool.lock()) {
      p->give_back(s);
    } else {
      cairo_surface_destroy(s);
    }
  });
  if (changed) out.changed = std::move(parts);
  return out;
}

}  // namespace molvex_platform::glview
