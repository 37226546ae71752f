#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "core/base/log.hpp"
#include "core/base/usable_cores.hpp"
#include "platform/encoder/encoder.hpp"
#include "frame_qp.hpp"
#include "unchanged_blocks.hpp"

namespace molvex_platform::encoder {

namespace {

constexpr std::string_view kX264BackendLog = "molvex_platform::encoder";

// The quantiser comes with each frame from FrameQp, so libx264 runs at a constant quantiser and
// keeps no half-size copy of the frames to estimate their cost.
FrameQpRate frame_qp_rate(const RateSettings& rate) {
  FrameQpRate out;
  out.bits_per_second = double(std::max<std::uint32_t>(rate.average_bps, 1000));
  out.fps = double(std::max<std::uint32_t>(rate.expected_fps, 1));
  out.limit_bits = double(rate.limit_bytes) * 8.0;
  out.limit_seconds = rate.limit_seconds > 0 ? rate.limit_seconds : 1.0;
  return out;
}

// One slice thread per core this process may run on (its affinity, not the machine's), 1-4.
unsigned direct_slice_threads() { return std::clamp(molvex_core::usable_cores(), 1u, 4u); }

void log_from_x264(void*, int level, const char* format, va_list args) {
  if (level > X264_LOG_WARNING) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (level == X264_LOG_ERROR) {
    molvex_core::log::error(kX264BackendLog, "[encoder] libx264: {}", line);
  } else {
    molvex_core::log::warn(kX264BackendLog, "[encoder] libx264: {}", line);
  }
}

void free_block_hints(void* hints) { std::free(hints); }

class DirectX264Session final : public H264Session {
 public:
  DirectX264Session(x264_t* x264, std::uint32_t width, std::uint32_t height, const RateSettings& rate,
                    SampleCallback callback)
      : x264_(x264), width_(width), height_(height), blocks_(((width + 15) / 16) * ((height + 15) / 16)),
        callback_(std::move(callback)), qp_(frame_qp_rate(rate)) {}
  ~DirectX264Session() override { x264_encoder_close(x264_); }

  int encode(capture::PixelBufferRef picture, std::int64_t pts_us, bool force_key) override {
    if (closed_) return -EPIPE;
    if (!picture || picture->width() != width_ || picture->height() != height_) return -EINVAL;
    const capture::PixelBuffer& pic = *picture;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = int(pic.stride());
    in.img.plane[0] = const_cast<std::uint8_t*>(pic.y());
    in.img.plane[1] = const_cast<std::uint8_t*>(pic.uv());
    in.i_pts = pts_us;
    // Without a picture before it x264 starts with a key frame whatever is asked.
    const bool key = force_key || !encoded_any_;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Blocks unchanged since the picture x264 encoded last are skipped without analysis. Only that
    // very picture counts: after a failure nothing is known about what x264 holds.
    std::uint32_t changed = blocks_;
    if (!key && previous_) {
      if (std::uint8_t* info = unchanged_blocks(pic, *previous_, changed)) {
        in.prop.mb_info = info;
        in.prop.mb_info_free = free_block_hints;  // x264 keeps the array as long as it needs it
      }
    }
    previous_.reset();
    const int qp = qp_.choose(pts_us, key, changed, blocks_);
    in.i_qpplus1 = qp + 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(x264_, &nals, &count, &in, &out);
    if (size < 0) return -EIO;
    previous_ = std::move(picture);
    if (size > 0) {
      // No frame delay: the output is the picture just given.
      qp_.encoded(pts_us, out.b_keyframe != 0, qp, std::size_t(size), changed, blocks_);
      encoded_any_ = true;
      deliver(nals, count, out);
    }
    return 0;
  }

  int apply_rate(const RateSettings& rate) override {
    qp_.set_rate(frame_qp_rate(rate));
    return 0;
  }

  void complete_frames() override {
    if (closed_) return;
    closed_ = true;
    previous_.reset();
    for (int i = 0; i < 64 && x264_encoder_delayed_frames(x264_) > 0; ++i) {
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t out;
      int size = x264_encoder_encode(x264_, &nals, &count, nullptr, &out);
      if (size < 0) {
        callback_(-EIO, nullptr);
        return;
      }
      if (size > 0) deliver(nals, count, out);
    }
  }

 private:
  // x264's per-block hints (malloc'd: x264 frees them), or null when every block may have changed.
  // `changed` gets the number of blocks that may have changed.
  std::uint8_t* unchanged_blocks(const capture::PixelBuffer& now, const capture::PixelBuffer& before,
                                 std::uint32_t& changed) {
    // Where the picture's origin says nothing, all of it is compared: a read of both pictures costs
    // far less than x264's analysis of a block.
    find_unchanged_blocks(now, before, areas_to_compare(now, before), unchanged_);
    const auto same = std::size_t(std::count(unchanged_.begin(), unchanged_.end(), std::uint8_t(1)));
    changed = std::uint32_t(unchanged_.size() - same);
    if (same == 0) return nullptr;
    auto* info = static_cast<std::uint8_t*>(std::malloc(unchanged_.size()));
    if (!info) return nullptr;
    for (std::size_t i = 0; i < unchanged_.size(); ++i) info[i] = unchanged_[i] ? X264_MBINFO_CONSTANT : 0;
    return info;
  }

  void deliver(const x264_nal_t* nals, int count, const x264_picture_t& out) {
    EncodedSample sample;
    sample.pts_us = out.i_pts;
    sample.key = out.b_keyframe != 0;
    sample.nal_length_size = 4;
    std::vector<std::vector<std::uint8_t>> sets;
    for (int i = 0; i < count; ++i) {
      const x264_nal_t& nal = nals[i];
      if (nal.i_payload <= 4) continue;
      // Without Annex B each payload starts with its length in four bytes, big-endian.
      const std::uint8_t* begin = nal.p_payload;
      const std::uint8_t* end = nal.p_payload + nal.i_payload;
      if (nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) {
        sets.emplace_back(begin + 4, end);
        continue;
      }
      sample.data.insert(sample.data.end(), begin, end);
    }
    if (!sets.empty()) parameter_sets_ = std::move(sets);  // the latest format description
    sample.parameter_sets = parameter_sets_;
    callback_(0, &sample);
  }

  x264_t* x264_;
  std::uint32_t width_, height_;
  std::uint32_t blocks_;  // 16x16 blocks of a picture
  SampleCallback callback_;
  FrameQp qp_;
  bool encoded_any_ = false;
  capture::PixelBufferRef previous_;  // what x264 encoded last, while that is known
  std::vector<std::uint8_t> unchanged_;
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
  bool closed_ = false;
};

class X264Backend final : public H264Backend {
 public:
  CreateResult create(const SessionSettings& settings, const RateSettings& rate, bool require_hardware,
                      SampleCallback callback) override {
    if (require_hardware) return CreateFailure{-ENODEV, "没有硬件 H.264 编码器"};
    if (settings.width < 2 || settings.height < 2 || settings.width > 16384 || settings.height > 16384) {
      return CreateFailure{-EINVAL, "编码尺寸无效"};
    }
    x264_param_t param;
    // ultrafast: about 5 ms per 1080p frame where veryfast takes 10-13 ms, at the same bit rate;
    // the real-time budget at 60 fps is 16 ms and the encoder shares the cores with capture.
    // zerolatency: no frame delay, slice threads.
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
      return CreateFailure{-EINVAL, "libx264 预设无效"};
    }
    param.i_width = int(settings.width);
    param.i_height = int(settings.height);
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = std::max<std::uint32_t>(rate.expected_fps, 1);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;  // time stamps in microseconds
    param.i_timebase_den = 1'000'000;
    // Rate control by the frame rate, not by time stamps: with them libx264 holds every frame back
    // until the next one arrives, to learn its duration.
    param.b_vfr_input = 0;
    param.i_bframe = 0;
    param.b_open_gop = 0;
    param.vui.i_colorprim = 1;  // BT.709
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;
    // Every frame brings its quantiser. At a constant quantiser libx264 clips a frame's to the range
    // its I, P and B quantisers span (the factors at most 10: 20 steps either way), so that range is
    // made FrameQp's.
    static_assert(FrameQp::kMaxQp - FrameQp::kMinQp <= 40);
    constexpr int kHalfRange = (FrameQp::kMaxQp - FrameQp::kMinQp) / 2;
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = FrameQp::kMinQp + kHalfRange;
    param.rc.f_ip_factor = param.rc.f_pb_factor = float(std::exp2(kHalfRange / 6.0)) + 0.01f;
    // Key frames only on the first frame and on request: no interval, no scene-cut I frames. SPS
    // and PPS travel in front of every IDR.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_scenecut_threshold = 0;
    param.b_repeat_headers = 1;
    param.b_annexb = 0;
    // Slice threads, one per core and at most four: a 1080p frame took 5.2 ms on four where the
    // default of 1.5 per core took 7.0 on eight cores, with 10 % fewer packets, since every slice
    // costs its own header and prediction break. On two cores one slice thread took twice as long
    // a frame for the same CPU time, and on busy cores a frame waits for the share of one thread.
    param.i_threads = int(direct_slice_threads());
    param.b_sliced_threads = 1;
    // No lookahead of any kind, and one reference frame: x264 then keeps no frames beyond the one
    // it encodes and the one it predicts from.
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.i_frame_reference = 1;
    // Per-frame hints of the blocks that did not change.
    param.analyse.b_mb_info = 1;
    param.i_log_level = X264_LOG_WARNING;
    param.pf_log = log_from_x264;
    if (x264_param_apply_profile(&param, "baseline") < 0) return CreateFailure{-EINVAL, "libx264 档次无效"};
    x264_t* x264 = x264_encoder_open(&param);
    if (!x264) return CreateFailure{-EINVAL, "打开 libx264 失败"};
    return std::unique_ptr<H264Session>(
        new DirectX264Session(x264, settings.width, settings.height, rate, std::move(callback)));
  }

  std::string software_name() const override { return "libx264"; }
};

}  // namespace

std::unique_ptr<H264Backend> make_x264_backend() { return std::make_unique<X264Backend>(); }

std::shared_ptr<H264Backend> shared_x264_backend() {
  static const std::shared_ptr<H264Backend> backend = make_x264_backend();
  return backend;
}

}  // namespace molvex_platform::encoder
