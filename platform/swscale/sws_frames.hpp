#pragma once
// One libswscale conversion between planes the caller owns, spread over swscale's own threads.
// Header-only: each user links libswscale itself.
#include <algorithm>
#include <cstdint>

#include "core/base/usable_cores.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace molvex_platform::swscale {

// Bands converted at once: up to four, one per two of the cores this process may run on (its
// affinity, not the machine's: more bands than cores only take turns). A 1080p frame took 1.7 ms on
// four where one thread took 3.5.
inline unsigned band_threads() { return std::clamp(molvex_core::usable_cores() / 2, 1u, 4u); }

// Converts src into dst, whose format, size, data and linesize the caller has set. sws_scale works
// on one thread; sws_scale_frame spreads the bands, but copies a frame without a buffer reference,
// so each frame borrows its planes for the call. Falls back to sws_scale if that cannot be done.
inline void convert(SwsContext* sws, AVFrame* dst, AVFrame* src) {
  auto borrow = [](AVFrame* frame) {
    av_buffer_unref(&frame->buf[0]);
    frame->buf[0] = av_buffer_create(frame->data[0], 1, [](void*, std::uint8_t*) {}, nullptr, 0);
    return frame->buf[0] != nullptr;
  };
  if (!borrow(src) || !borrow(dst) || sws_scale_frame(sws, dst, src) < 0) {
    sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  }
  av_buffer_unref(&src->buf[0]);
  av_buffer_unref(&dst->buf[0]);
}

}  // namespace molvex_platform::swscale
