#include "soft_picture.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/swscale/sws_frames.hpp"

namespace molvex_platform::glview {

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

struct SoftConverter::Frames {
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  ~Frames() {
    av_frame_free(&src);
    av_frame_free(&dst);
  }
};

SoftConverter::SoftConverter() : frames_(std::make_unique<Frames>()), pool_(std::make_shared<Pool>()) {}

SoftConverter::~SoftConverter() {
  if (sws_) sws_freeContext(sws_);
}

bool SoftConverter::prepare(const Key& key) {
  if (sws_ && key == key_) return true;
  if (sws_) sws_freeContext(sws_);
  sws_ = sws_alloc_context();
  key_ = key;
  if (!sws_) return false;
  av_opt_set_int(sws_, "srcw", key.src_w, 0);
  av_opt_set_int(sws_, "srch", key.src_h, 0);
  av_opt_set_int(sws_, "src_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(sws_, "dstw", key.dst_w, 0);
  av_opt_set_int(sws_, "dsth", key.dst_h, 0);
  av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_BGR0, 0);  // cairo's RGB24 in memory order
  av_opt_set_int(sws_, "sws_flags", key.nearest ? SWS_POINT : SWS_BILINEAR, 0);
  av_opt_set_int(sws_, "threads", swscale::band_threads(), 0);
  if (sws_init_context(sws_, nullptr, nullptr) < 0) {
    sws_freeContext(sws_);
    sws_ = nullptr;
    return false;
  }
  // Limited-range YCbCr in, full-range RGB out, with the picture's own matrix.
  sws_setColorspaceDetails(sws_, sws_getCoefficients(key.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601), 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  return true;
}

SoftImage SoftConverter::convert(const GlFrame& f, const SoftTarget& t) {
  if (f.width <= 0 || f.height <= 0 || !f.y || !f.u || !f.v || t.width <= 0 || t.height <= 0) return nullptr;
  // The shown part in whole pixels, starting on even ones so the half-size chroma lines up.
  auto clamp01 = [](float x) { return std::clamp(x, 0.f, 1.f); };
  const int x0 = static_cast<int>(std::floor(clamp01(t.u0) * f.width)) & ~1;
  const int y0 = static_cast<int>(std::floor(clamp01(t.v0) * f.height)) & ~1;
  const int x1 = std::min(f.width, static_cast<int>(std::ceil(clamp01(t.u1) * f.width)));
  const int y1 = std::min(f.height, static_cast<int>(std::ceil(clamp01(t.v1) * f.height)));
  if (x1 - x0 < 1 || y1 - y0 < 1) return nullptr;
  if (!prepare({x1 - x0, y1 - y0, t.width, t.height, t.nearest, t.bt709})) return nullptr;

  cairo_surface_t* surface = pool_->take(t.width, t.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  AVFrame* src = frames_->src;
  src->format = AV_PIX_FMT_YUV420P;
  src->width = x1 - x0;
  src->height = y1 - y0;
  src->data[0] = const_cast<std::uint8_t*>(f.y + static_cast<std::ptrdiff_t>(y0) * f.y_stride + x0);
  src->data[1] = const_cast<std::uint8_t*>(f.u + static_cast<std::ptrdiff_t>(y0 / 2) * f.u_stride + x0 / 2);
  src->data[2] = const_cast<std::uint8_t*>(f.v + static_cast<std::ptrdiff_t>(y0 / 2) * f.v_stride + x0 / 2);
  src->linesize[0] = f.y_stride;
  src->linesize[1] = f.u_stride;
  src->linesize[2] = f.v_stride;
  AVFrame* dst = frames_->dst;
  dst->format = AV_PIX_FMT_BGR0;
  dst->width = t.width;
  dst->height = t.height;
  dst->data[0] = cairo_image_surface_get_data(surface);
  dst->linesize[0] = cairo_image_surface_get_stride(surface);
  swscale::convert(sws_, dst, src);
  cairo_surface_mark_dirty(surface);
  std::weak_ptr<Pool> pool = pool_;
  return SoftImage(surface, [pool](cairo_surface_t* s) {
    if (auto p = pool.lock()) {
      p->give_back(s);
    } else {
      cairo_surface_destroy(s);
    }
  });
}

}  // namespace molvex_platform::glview
