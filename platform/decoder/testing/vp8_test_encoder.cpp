/*
 * Wraps a single-threaded libvpx VP8 encoder for tests. The constructor sets up CBR real-time
 * encoding with automatic key frames off and allocates one I420 image. encode copies a packed I420
 * frame into that image row by row, encodes it, and returns each compressed frame packet with its
 * key flag. When any setup step fails, ready stays false and encode returns nothing.
 */
#include "platform/decoder/testing/vp8_test_encoder.hpp"

#include <cstring>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

namespace molvex_platform::decoder::testing {

struct Vp8TestEncoder::State {
  vpx_codec_ctx_t ctx{};
  vpx_image_t image{};
  std::uint32_t width = 0, height = 0;
  bool ready = false;
  std::int64_t pts = 0;
};

// A failed config or init returns early with ready still false, so the destructor frees nothing.
// Zero lag means frames are not held back for lookahead.
Vp8TestEncoder::Vp8TestEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps)
    : state_(std::make_unique<State>()) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_threads = 1;
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = bitrate_kbps;
  cfg.rc_end_usage = VPX_CBR;
  cfg.g_lag_in_frames = 0;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.rc_min_quantizer = 0;
  cfg.rc_max_quantizer = 20;
  if (vpx_codec_enc_init(&state_->ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
  vpx_codec_control(&state_->ctx, VP8E_SET_CPUUSED, 8);
  // vpx_img_alloc returns null on failure. The context is destroyed here because, with ready
  // false, the destructor will not do it.
  if (!vpx_img_alloc(&state_->image, VPX_IMG_FMT_I420, width, height, 1)) {
    vpx_codec_destroy(&state_->ctx);
    return;
  }
  state_->width = width;
  state_->height = height;
  state_->ready = true;
}

Vp8TestEncoder::~Vp8TestEncoder() {
  if (state_->ready) {
    vpx_img_free(&state_->image);
    vpx_codec_destroy(&state_->ctx);
  }
}

bool Vp8TestEncoder::ok() const { return state_->ready; }

std::vector<Vp8EncodedFrame> Vp8TestEncoder::encode(std::span<const std::uint8_t> i420, bool force_key) {
  std::vector<Vp8EncodedFrame> out;
  if (!state_->ready) return out;
  const std::uint32_t w = state_->width, h = state_->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The input must hold three packed planes, with chroma sizes rounded up. For example, a 5x3
  // frame needs 15 + 2*3*2 = 27 bytes.
  if (i420.size() < std::size_t(w) * h + 2 * std::size_t(cw) * ch) return out;
  const std::uint8_t* src[3] = {i420.data(), i420.data() + std::size_t(w) * h, i420.data() + std::size_t(w) * h + std::size_t(cw) * ch};
  const std::uint32_t widths[3] = {w, cw, cw}, heights[3] = {h, ch, ch};
  for (int p = 0; p < 3; ++p) {
    for (std::uint32_t r = 0; r < heights[p]; ++r) {
      // Rows are copied one at a time, because the image's stride can be wider than the packed
      // width.
      std::memcpy(state_->image.planes[p] + std::size_t(r) * state_->image.stride[p], src[p] + std::size_t(r) * widths[p], widths[p]);
    }
  }
  // Each call moves pts forward by one tick of the 1/30 timebase and gives the frame a duration of
  // 1.
  if (vpx_codec_encode(&state_->ctx, &state_->image, state_->pts++, 1, force_key ? VPX_EFLAG_FORCE_KF : 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    return out;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&state_->ctx, &iter)) {
    // Packets that are not frames are skipped.
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    out.push_back({std::vector<std::uint8_t>(b, b + pkt->data.frame.sz), (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
  }
  return out;
}

}  // namespace molvex_platform::decoder::testing
