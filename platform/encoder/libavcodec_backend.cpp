#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include "annexb_split.hpp"
#include "core/base/usable_cores.hpp"
#include "platform/encoder/encoder.hpp"

namespace molvex_platform::encoder {

namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

std::string error_text(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return fmt::format("{} ({})", status, text);
}

void set_rate_fields(AVCodecContext* ctx, const RateSettings& rate) {
  ctx->bit_rate = rate.average_bps;
  // libx264 reconfigures itself between frames only when the VBV pair changes along with the bit
  // rate; without a VBV a run-time rate change would be ignored.
  double limit_bits = double(rate.limit_bytes) * 8.0;
  double seconds = rate.limit_seconds > 0 ? rate.limit_seconds : 1.0;
  ctx->rc_max_rate = std::int64_t(std::min(limit_bits / seconds, double(INT64_MAX / 2)));
  ctx->rc_buffer_size = int(std::min(limit_bits, double(INT_MAX)));
}

// One slice thread per core this process may run on (its affinity, not the machine's), 1-4.
unsigned x264_slice_threads() { return std::clamp(molvex_core::usable_cores(), 1u, 4u); }

void free_picture_ref(void* opaque, std::uint8_t*) { delete static_cast<capture::PixelBufferRef*>(opaque); }

class X264Session final : public H264Session {
 public:
  X264Session(AVCodecContext* ctx, SampleCallback callback) : ctx_(ctx), callback_(std::move(callback)) {}
  ~X264Session() override {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
  }

  int encode(capture::PixelBufferRef picture, std::int64_t pts_us, bool force_key) override {
    if (closed_) return AVERROR_EOF;
    if (!picture || picture->width() != std::uint32_t(ctx_->width) ||
        picture->height() != std::uint32_t(ctx_->height)) {
      return AVERROR(EINVAL);
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) return AVERROR(ENOMEM);
    const capture::PixelBuffer& pic = *picture;
    auto* holder = new capture::PixelBufferRef(picture);  // keeps the picture while libavcodec holds it
    frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(pic.y()),
                                     pic.stride() * pic.height() * 3 / 2, free_picture_ref, holder,
                                     AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
      delete holder;
      av_frame_free(&frame);
      return AVERROR(ENOMEM);
    }
    frame->data[0] = const_cast<std::uint8_t*>(pic.y());
    frame->data[1] = const_cast<std::uint8_t*>(pic.uv());
    frame->linesize[0] = frame->linesize[1] = int(pic.stride());
    frame->width = ctx_->width;
    frame->height = ctx_->height;
    frame->format = AV_PIX_FMT_NV12;
    frame->pts = pts_us;
    frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int status = avcodec_send_frame(ctx_, frame);
    av_frame_free(&frame);
    if (status < 0) return status;
    drain();
    return 0;
  }

  int apply_rate(const RateSettings& rate) override {
    set_rate_fields(ctx_, rate);
    // Read by libx264 before the next frame; the frame rate only informs its rate control, which
    // follows the time stamps here.
    if (rate.expected_fps > 0) ctx_->framerate = AVRational{int(rate.expected_fps), 1};
    return 0;
  }

  void complete_frames() override {
    if (closed_) return;
    closed_ = true;
    if (avcodec_send_frame(ctx_, nullptr) == 0) drain();
  }

 private:
  void drain() {
    for (;;) {
      int status = avcodec_receive_packet(ctx_, packet_);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) {
        callback_(status, nullptr);
        return;
      }
      deliver(*packet_);
      av_packet_unref(packet_);
    }
  }

  void deliver(const AVPacket& packet) {
    EncodedSample sample;
    sample.pts_us = packet.pts;
    sample.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    sample.nal_length_size = 4;
    std::vector<std::vector<std::uint8_t>> sets;
    for (auto nal : split_annexb({packet.data, std::size_t(packet.size)})) {
      int type = nal[0] & 0x1f;
      if (type == kNalSps || type == kNalPps) {
        sets.emplace_back(nal.begin(), nal.end());
        continue;
      }
      std::uint32_t len = std::uint32_t(nal.size());
      sample.data.insert(sample.data.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16),
                                             std::uint8_t(len >> 8), std::uint8_t(len)});
      sample.data.insert(sample.data.end(), nal.begin(), nal.end());
    }
    if (!sets.empty()) parameter_sets_ = std::move(sets);  // the latest format description
    sample.parameter_sets = parameter_sets_;
    callback_(0, &sample);
  }

  AVCodecContext* ctx_;
  AVPacket* packet_ = av_packet_alloc();
  SampleCallback callback_;
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
  bool closed_ = false;
};

class LibavcodecBackend final : public H264Backend {
 public:
  CreateResult create(const SessionSettings& settings, const RateSettings& rate, bool require_hardware,
                      SampleCallback callback) override {
    if (require_hardware) return CreateFailure{AVERROR_ENCODER_NOT_FOUND, "没有硬件 H.264 编码器"};
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return CreateFailure{AVERROR_ENCODER_NOT_FOUND, error_text(AVERROR_ENCODER_NOT_FOUND)};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return CreateFailure{AVERROR(ENOMEM), error_text(AVERROR(ENOMEM))};
    ctx->width = int(settings.width);
    ctx->height = int(settings.height);
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->time_base = AVRational{1, 1'000'000};  // time stamps in microseconds
    ctx->framerate = AVRational{int(std::max<std::uint32_t>(rate.expected_fps, 1)), 1};
    ctx->max_b_frames = 0;
    ctx->gop_size = -1;  // leave key-frame spacing to the x264 parameters below
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    set_rate_fields(ctx, rate);
    // No global header: SPS and PPS travel in front of every IDR.
    // ultrafast: about 5 ms per 1080p frame where veryfast takes 10-13 ms, at the same bit rate;
    // the real-time budget at 60 fps is 16 ms and the encoder shares the cores with capture.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "baseline", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    // Key frames only on the first frame and on request: no interval, no scene-cut I frames.
    // Slice threads (zerolatency slices each frame across its threads), one per core and at most
    // four: a 1080p frame took 5.2 ms on four where the default of 1.5 per core took 7.0 on eight
    // cores, with 10 % fewer packets, since every slice costs its own header and prediction break.
    // On two cores one slice thread took twice as long a frame for the same CPU time, and on busy
    // cores a frame waits for the share of one thread only.
    // No lookahead of any kind, and one reference frame: x264 then keeps no frames beyond the one
    // it encodes and the one it predicts from.
    av_opt_set(ctx->priv_data, "x264-params",
               fmt::format("keyint=infinite:scenecut=0:repeat-headers=1:threads={}:"
                           "rc-lookahead=0:sync-lookahead=0:ref=1",
                           x264_slice_threads())
                   .c_str(),
               0);
    int status = avcodec_open2(ctx, codec, nullptr);
    if (status < 0) {
      avcodec_free_context(&ctx);
      return CreateFailure{status, error_text(status)};
    }
    return std::unique_ptr<H264Session>(new X264Session(ctx, std::move(callback)));
  }

  std::string software_name() const override { return "libx264"; }
};

}  // namespace

std::unique_ptr<H264Backend> make_libavcodec_backend() {
  // libx264 writes its statistics and rate-control notes to stderr at INFO; keep only errors.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
  return std::make_unique<LibavcodecBackend>();
}

std::shared_ptr<H264Backend> shared_libavcodec_backend() {
  static const std::shared_ptr<H264Backend> backend = make_libavcodec_backend();
  return backend;
}

}  // namespace molvex_platform::encoder
