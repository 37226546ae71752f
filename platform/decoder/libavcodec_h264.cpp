// H.264 through libavcodec's software decoder, with the session rules the viewer relies on:
// parameter sets are held aside; a session opens on the first SPS+PPS; a failed decode drops the
// session until a frame brings parameter sets again. Pictures leave by reference (no copy).
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "core/base/log.hpp"
#include "platform/decoder/annexb.hpp"
#include "platform/decoder/decoder.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"

namespace molvex_platform::decoder {
namespace {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return std::string(buf) + " (" + std::to_string(code) + ")";
}

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), unit.begin(), unit.end());
}

class H264Decoder final : public VideoDecoder {
 public:
  explicit H264Decoder(H264DecoderOptions options) : options_(std::move(options)) {}

  DecodeResult decode(std::span<const std::uint8_t> frame, bool key) override {
    // The slices stay where they are until the checks below pass: a refused frame costs no copy.
    std::vector<std::uint8_t> sps, pps;
    std::vector<std::span<const std::uint8_t>> sample;
    for (auto unit : split_annexb(frame)) {
      switch (nal_type(unit)) {
        case 7: sps.assign(unit.begin(), unit.end()); break;
        case 8: pps.assign(unit.begin(), unit.end()); break;
        case 9: break;  // access unit delimiter
        default: sample.push_back(unit); break;
      }
    }
    const bool brought_sets = !sps.empty() && !pps.empty();
    bool sets_changed = false;
    if (brought_sets && (sps != sps_ || pps != pps_)) {
      sets_changed = !sps_.empty();
      sps_ = std::move(sps);
      pps_ = std::move(pps);
      info_ = h264_sps_info(sps_);
    }
    if (sample.empty()) return NoPicture{};
    if (sps_.empty() || pps_.empty()) return DecodeError{"还没有收到 SPS/PPS"};
    // Refused here with its size, format or buffer depth, before libavcodec allocates a picture: a
    // stream the renderer cannot show would otherwise be decoded in full and refused afterwards. A set
    // this reader cannot read is refused too: libavcodec would read it with the missing bits as
    // zeros, whatever they announce. The format callback and max_pixels stay behind it.
    if (options_.sps_precheck) {
      if (!info_) return DecodeError{"无法读取的 SPS（截断或无效）"};
      if (auto refusal = h264_sps_refusal(*info_)) return DecodeError{*refusal};
    }

    bool fresh = false;
    if (!context_) {
      if (!brought_sets && opened_once_) return DecodeError{"没有解码会话"};
      if (auto err = open_session()) return *err;
      fresh = true;
    } else if (sets_changed) {
      molvex_core::log::info("molvex::native", "[viewer] libavcodec 解码会话换用新的 SPS/PPS");
    }

    // The parameter sets go in front of the slices when they are new to the session; libavcodec
    // takes an SPS change in band.
    std::vector<std::uint8_t> unit;
    if (fresh || brought_sets) {
      append_unit(unit, sps_);
      append_unit(unit, pps_);
    }
    for (auto slice : sample) append_unit(unit, slice);

    packet_->data = unit.data();
    packet_->size = static_cast<int>(unit.size());
    if (key) packet_->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (auto refused = limits_exceeded()) return *refused;
    if (rc < 0) {
      context_.reset();
      return DecodeError{"avcodec_send_packet 失败 " + av_error_text(rc)};
    }
    AVFrame* out = av_frame_alloc();
    if (!out) return DecodeError{"av_frame_alloc 失败"};
    std::shared_ptr<AVFrame> picture(out, [](AVFrame* f) { av_frame_free(&f); });
    rc = avcodec_receive_frame(context_.get(), out);
    if (auto refused = limits_exceeded()) return *refused;
    if (rc == AVERROR(EAGAIN)) return NoPicture{};
    if (rc < 0) {
      context_.reset();
      return DecodeError{"libavcodec 解码出错 " + av_error_text(rc)};
    }
    // Slice threads and low delay: one packet gives at most one picture.
    return to_picture(std::move(picture), key);
  }

  std::string name() const override { return opened_once_ ? "libavcodec(sw)" : "libavcodec"; }

 private:
  std::optional<DecodeError> open_session() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return DecodeError{"找不到 H.264 解码器"};
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return DecodeError{"avcodec_alloc_context3 失败"};
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
    ctx->thread_count = 0;
    ctx->max_pixels = kMaxPixels;        // an oversized SPS fails before any picture is allocated
    ctx->opaque = this;
    ctx->get_format = &H264Decoder::pick_format;
    if (options_.allocations) ctx->get_buffer2 = &H264Decoder::counted_buffer;
    refused_format_.reset();
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return DecodeError{"avcodec_open2 失败 " + av_error_text(rc)};
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!packet_) return DecodeError{"av_packet_alloc 失败"};
    context_ = std::move(ctx);
    opened_once_ = true;
    molvex_core::log::info("molvex::native", "[viewer] libavcodec 解码会话已建立（软件）");
    return std::nullopt;
  }

  // Only 8-bit 4:2:0 is shown: anything else is refused when libavcodec asks, before it allocates a
  // picture of that format.
  static AVPixelFormat pick_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_YUV420P || *f == AV_PIX_FMT_YUVJ420P) return *f;
    }
    static_cast<H264Decoder*>(ctx->opaque)->refused_format_ = offered[0];
    return AV_PIX_FMT_NONE;
  }

  static int counted_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    ++static_cast<H264Decoder*>(ctx->opaque)->options_.allocations->pictures;
    return avcodec_default_get_buffer2(ctx, frame, flags);
  }

  // A format refused in the callback, or more frames held back for reordering than fit beside the
  // references (libavcodec raises its reorder depth itself when it sees pictures out of order): the
  // session ends here, with the pictures it holds.
  std::optional<DecodeError> limits_exceeded() {
    std::optional<DecodeError> refused;
    if (refused_format_) {
      const char* name = av_get_pix_fmt_name(*refused_format_);
      refused = DecodeError{std::string("不支持的 H.264 输出格式 ") + (name ? name : std::to_string(*refused_format_))};
    } else if (context_->has_b_frames > 0 && context_->coded_width > 0 && context_->coded_height > 0) {
      SpsInfo held;
      held.max_ref_frames = info_ ? info_->max_ref_frames : 0;
      held.frame_mbs =
          std::uint64_t((context_->coded_width + 15) / 16) * std::uint64_t((context_->coded_height + 15) / 16);
      const auto depth = static_cast<std::uint32_t>(context_->has_b_frames);
      if (auto text = h264_depth_refusal(held, depth)) refused = DecodeError{*text};
    }
    if (refused) context_.reset();
    return refused;
  }

  DecodeResult to_picture(std::shared_ptr<AVFrame> frame, bool key) {
    DecodedPicture p;
    p.width = static_cast<std::uint32_t>(frame->width);
    p.height = static_cast<std::uint32_t>(frame->height);
    p.key = key;
    p.bt709 = frame->colorspace == AVCOL_SPC_BT709;
    p.full_range = false;
    const std::uint32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    switch (frame->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P:
        p.layout = PixelLayout::i420;
        p.planes[0] = {frame->data[0], static_cast<std::uint32_t>(frame->linesize[0]), p.width, p.height};
        p.planes[1] = {frame->data[1], static_cast<std::uint32_t>(frame->linesize[1]), cw, ch};
        p.planes[2] = {frame->data[2], static_cast<std::uint32_t>(frame->linesize[2]), cw, ch};
        break;
      case AV_PIX_FMT_NV12:
        p.layout = PixelLayout::nv12;
        p.planes[0] = {frame->data[0], static_cast<std::uint32_t>(frame->linesize[0]), p.width, p.height};
        p.planes[1] = {frame->data[1], static_cast<std::uint32_t>(frame->linesize[1]), cw, ch};
        break;
      default:
        return DecodeError{"不支持的 H.264 输出格式 " + std::to_string(frame->format)};
    }
    for (int i = 0; i < 3; ++i) {
      if (frame->linesize[i] < 0) return DecodeError{"不支持的 H.264 输出格式（倒序行）"};
    }
    p.keeper = std::shared_ptr<const void>(std::move(frame));
    return p;
  }

  H264DecoderOptions options_;
  std::vector<std::uint8_t> sps_, pps_;
  std::optional<SpsInfo> info_;  // of sps_
  std::optional<AVPixelFormat> refused_format_;
  std::unique_ptr<AVCodecContext, CodecContextFree> context_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  bool opened_once_ = false;
};

}  // namespace

MakeResult make_h264_decoder(H264DecoderOptions options) {
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  return std::unique_ptr<VideoDecoder>(std::make_unique<H264Decoder>(std::move(options)));
}

}  // namespace molvex_platform::decoder
