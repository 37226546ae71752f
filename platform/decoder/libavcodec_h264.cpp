// H.264 through libavcodec's software decoder, with the session rules the viewer relies on:
// parameter sets are held aside; a session opens on the first SPS+PPS; a failed decode drops the
// session until a frame brings parameter sets again; after a picture decoded with errors the next
// IDR opens a fresh session with the sets held. Only slices (at most one per macroblock row)
// and parameter sets reach libavcodec, and a new picture size only with an IDR. Pictures leave by
// reference (no copy).
#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "core/base/log.hpp"
#include "core/base/spaced_lines.hpp"
#include "platform/decoder/annexb.hpp"
#include "platform/decoder/decoder.hpp"
#include "platform/decoder/h264_sps.hpp"
#include "platform/decoder/h264_still.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"
#include "platform/decoder/impl/picture_pool.hpp"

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

// One 4:2:0 picture in one block: rows of whole 64-byte lines, each plane 64-byte aligned and
// followed by the room libavcodec's own pool leaves for SIMD reading past a plane's end.
struct PictureLayout {
  int linesize[3] = {};
  std::size_t offset[3] = {};
  std::size_t bytes = 0;
};

std::size_t align_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

PictureLayout layout_420(std::size_t width, std::size_t height) {
  PictureLayout l;
  const std::size_t rows[3] = {height, (height + 1) / 2, (height + 1) / 2};
  l.linesize[0] = int(align_up(width, 64));
  l.linesize[1] = l.linesize[2] = int(align_up((width + 1) / 2, 64));
  for (int i = 0; i < 3; ++i) {
    l.offset[i] = l.bytes;
    l.bytes += align_up(std::size_t(l.linesize[i]) * rows[i] + 16 + 64, 64);
  }
  return l;
}

// The size (as libavcodec pads it) the next session's pictures most likely have: the last one's in
// this process, else a 1080p screen's.
std::atomic<std::uint64_t> likely_picture{(std::uint64_t(1920) << 32) | 1090};
// Which decoder wrote a pooled picture: a new one's pictures never show an old one's pixels.
std::atomic<std::uint64_t> next_picture_owner{1};
// Pictures faulted in ahead of a session: the first key frame, the frame after it, and one the
// renderer still shows meanwhile.
constexpr std::size_t kWarmPictures = 3;

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), unit.begin(), unit.end());
}

class H264Decoder final : public VideoDecoder {
 public:
  explicit H264Decoder(H264DecoderOptions options) : options_(std::move(options)) {}
  ~H264Decoder() override {
    context_.reset();
    spare_.reset();
    PicturePool::shared().forget(owner_);  // pictures still shown come back within the flat limits
    if (opened_once_) {
      molvex_core::log::debug("molvex::native", "[viewer] 画面内存：本进程共建 {} 块，空闲 {} 块",
                              PicturePool::shared().blocks_made(), PicturePool::shared().free_blocks());
    }
  }

  DecodeResult decode(std::span<const std::uint8_t> frame, bool key) override {
    // Every frame takes a number, pictures or not: a picture's rows are known unchanged only
    // against the number before its own.
    ++sequence_;
    DecodeResult result = decode_unit(frame, key);
    if (auto* picture = std::get_if<DecodedPicture>(&result)) {
      picture->sequence = sequence_;
    } else {
      still_.reset();
    }
    return result;
  }

  std::string name() const override { return opened_once_ ? "libavcodec(sw)" : "libavcodec"; }

 private:
  DecodeResult decode_unit(std::span<const std::uint8_t> frame, bool key) {
    // The slices stay where they are until the checks below pass: a refused frame costs no copy.
    // Only slices and parameter sets go on; what else the frame holds (SEI, delimiters, filler, ...)
    // never reaches libavcodec, however many units of it there are.
    std::span<const std::uint8_t> sps, pps;
    std::vector<std::span<const std::uint8_t>> sample;
    std::uint64_t slices = 0;
    bool idr = false;
    for_each_annexb_unit(frame, [&](std::span<const std::uint8_t> unit) {
      switch (nal_type(unit)) {
        case 7: sps = unit; break;
        case 8: pps = unit; break;
        case 1:
        case 5:
          idr |= nal_type(unit) == 5;
          if (++slices <= kMaxSliceLimit) sample.push_back(unit);
          break;
        default: break;
      }
      return true;
    });
    const bool brought_sets = !sps.empty() && !pps.empty();
    if (brought_sets && (!same(sps, sps_) || !same(pps, pps_))) {
      sps_.assign(sps.begin(), sps.end());
      pps_.assign(pps.begin(), pps.end());
      info_ = h264_sps_info(sps_);
      pps_info_ = h264_pps_info(pps_);
    }
    if (slices == 0) return NoPicture{};
    if (sps_.empty() || pps_.empty()) return DecodeError{"还没有收到 SPS/PPS"};
    // Refused here with its size, format or buffer depth, before libavcodec allocates a picture: a
    // stream the renderer cannot show would otherwise be decoded in full and refused afterwards. A set
    // this reader cannot read is refused too: libavcodec would read it with the missing bits as
    // zeros, whatever they announce. The format callback and max_pixels stay behind it.
    if (options_.sps_precheck) {
      if (!info_) return DecodeError{"无法读取的 SPS（截断或无效）"};
      if (auto refusal = h264_sps_refusal(*info_)) return DecodeError{*refusal};
    }
    const std::uint32_t slice_limit = info_ ? h264_slice_limit(*info_) : kMaxSliceLimit;
    if (slices > slice_limit) {
      return DecodeError{"切片过多：" + std::to_string(slices) + "（上限 " + std::to_string(slice_limit) + "）"};
    }
    // A new picture size starts a new stream, which only an IDR may start: decoding it from any other
    // frame rebuilds libavcodec's pictures for a frame it cannot show right (a host switching sizes on
    // every frame cost ~0.6 s a frame at 8192x4352). The session goes on with the size it has; an
    // IDR in the new size, or the old sets again, lets the frames through.
    if (!idr && info_ && handed_info_ &&
        (info_->coded_width != handed_info_->coded_width || info_->coded_height != handed_info_->coded_height)) {
      return DecodeError{"画面尺寸从 " + size_text(*handed_info_) + " 改为 " + size_text(*info_) +
                         " 却不是 IDR 帧，等待关键帧"};
    }

    const bool sets_new = sps_ != handed_sps_ || pps_ != handed_pps_;
    bool fresh = false;
    // After a picture decoded with errors libavcodec's state is not to be trusted (a block it
    // changed in every picture that skipped all blocks after one): the next IDR starts a fresh
    // session with the sets held, at most once in kReopenSpacing.
    const auto now = std::chrono::steady_clock::now();
    const bool reopen = erred_ && idr && context_ && (!reopened_at_ || now - *reopened_at_ >= kReopenSpacing);
    if (reopen) {
      context_.reset();
      reopened_at_ = now;
      molvex_core::log::debug("molvex::native", "[viewer] 上一帧解码有错，libavcodec 解码会话从 IDR 帧重新建立");
    }
    if (!context_) {
      if (!brought_sets && opened_once_ && !reopen) return DecodeError{"没有解码会话"};
      if (auto err = open_session()) return *err;
      fresh = true;
    } else if (sets_new) {
      if (auto left_out = sets_lines_.admit(std::chrono::steady_clock::now())) {
        if (*left_out == 0) {
          molvex_core::log::info("molvex::native", "[viewer] libavcodec 解码会话换用新的 SPS/PPS");
        } else {
          molvex_core::log::info("molvex::native", "[viewer] libavcodec 解码会话换用新的 SPS/PPS（此前 {} 次未记录）",
                                 *left_out);
        }
      }
    }

    // The parameter sets go in front of the slices when the frame brought them or they are new to
    // the session (they may have come in a frame of their own); libavcodec takes an SPS change in band.
    const bool with_sets = fresh || brought_sets || sets_new;
    std::vector<std::uint8_t> unit;
    if (with_sets) {
      append_unit(unit, sps_);
      append_unit(unit, pps_);
      handed_sps_ = sps_;
      handed_pps_ = pps_;
      handed_info_ = info_;
    }
    for (auto slice : sample) append_unit(unit, slice);
    if (options_.allocations) {
      auto& most = options_.allocations->most_units;
      const std::uint64_t units = sample.size() + (with_sets ? 2 : 0);
      if (units > most.load()) most.store(units);
    }

    // A frame of few bytes is mostly skipped blocks: its slices cost less decoded one after the
    // other on this thread than handed to the slice threads and waited for.
    serial_ = unit.size() <= kSerialBytes;
    logged_error_.store(false);
    still_.begin(info_ ? &*info_ : nullptr, pps_info_ ? &*pps_info_ : nullptr);
    for (auto slice : sample) still_.slice(slice);
    // The first picture of a session: what its decode cost, and how much of that was faulting in
    // memory (the whole process's faults, the slice threads' among them).
    std::optional<FirstCost> first;
    if (!first_done_) first = FirstCost::now();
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
    if (rc == AVERROR(EAGAIN)) {
      // No picture, but libavcodec took the slices: what they did to its references still counts.
      still_.finish(false);
      return NoPicture{};
    }
    if (rc < 0) {
      context_.reset();
      return DecodeError{"libavcodec 解码出错 " + av_error_text(rc)};
    }
    if (first) {
      first_done_ = true;
      const FirstCost end = FirstCost::now();
      molvex_core::log::debug("molvex::native", "[viewer] 第一帧解码 {:.1f}ms（{} 字节）：本线程 CPU {:.1f}ms、缺页 {}，整个进程缺页 {}",
                              end.wall_ms - first->wall_ms, unit.size(), end.cpu_ms - first->cpu_ms,
                              end.thread_faults - first->thread_faults, end.faults - first->faults);
    }
    // Slice threads and low delay: one packet gives at most one picture, this packet's when
    // nothing is held back for reordering.
    // Slice threads flag no error on the picture: what libavcodec logged as an error counts too.
    const bool erred =
        out->decode_error_flags != 0 || (out->flags & AV_FRAME_FLAG_CORRUPT) || logged_error_.load();
    erred_ |= erred;
    const bool clean = !erred_ && context_->has_b_frames == 0;
    std::vector<std::uint8_t> still = still_.finish(clean);
    DecodeResult result = to_picture(std::move(picture), key);
    if (auto* p = std::get_if<DecodedPicture>(&result)) p->still_rows = std::move(still);
    return result;
  }


 public:
  // A context opened now and kept aside: the first parameter sets take it instead of opening one
  // (with its slice threads, 20-80 ms on a busy machine) while the first picture waits.
  // The memory of its first pictures too, of the likely size.
  void prepare() override {
    if (context_ || spare_ || opened_once_) return;
    // On the pool's thread while the session opens here: faulting in the pictures took 120-150 ms
    // of a busy viewer, and the first frame can come within 100 ms.
    const std::uint64_t likely = likely_picture.load();
    PicturePool::shared().warm_later(layout_420(likely >> 32, likely & 0xffffffffu).bytes, kWarmPictures, owner_);
    const auto opening = std::chrono::steady_clock::now();
    auto made = new_context();
    if (auto* error = std::get_if<DecodeError>(&made)) {
      molvex_core::log::debug("molvex::native", "[viewer] 预先打开 libavcodec 解码会话失败：{}", error->text);
      return;
    }
    spare_ = std::move(std::get<ContextPtr>(made));
    molvex_core::log::debug("molvex::native", "[viewer] libavcodec 解码会话已预先打开（{}ms）",
                            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opening).count());
  }

 private:
  using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

  std::variant<ContextPtr, DecodeError> new_context() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return DecodeError{"找不到 H.264 解码器"};
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return DecodeError{"avcodec_alloc_context3 失败"};
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
    ctx->thread_count = std::max(0, options_.threads);
    ctx->max_pixels = kMaxPixels;        // an oversized SPS fails before any picture is allocated
    ctx->opaque = this;
    ctx->get_format = &H264Decoder::pick_format;
    ctx->get_buffer2 = &H264Decoder::pooled_buffer;
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return DecodeError{"avcodec_open2 失败 " + av_error_text(rc)};
    // The slice threads' own execute, called through ours (libavcodec lets its user replace it).
    threaded_execute_ = ctx->execute;
    ctx->execute = &H264Decoder::execute_slices;
    return ctx;
  }

  std::optional<DecodeError> open_session() {
    const auto opening = std::chrono::steady_clock::now();
    ContextPtr ctx;
    if (spare_) {
      ctx = std::move(spare_);
    } else {
      auto made = new_context();
      if (auto* error = std::get_if<DecodeError>(&made)) return *error;
      ctx = std::move(std::get<ContextPtr>(made));
    }
    refused_format_.reset();
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!packet_) return DecodeError{"av_packet_alloc 失败"};
    context_ = std::move(ctx);
    opened_once_ = true;
    still_.forget();  // a new session's references are known again from its first IDR
    erred_ = false;
    molvex_core::log::info("molvex::native", "[viewer] libavcodec 解码会话已建立（软件，{}ms）",
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opening).count());
    return std::nullopt;
  }

  // libavcodec's log, for the whole process: an error a session of ours logs (from any of its slice
  // threads) marks the frame in hand as decoded with errors. Everything goes on to the default log.
  static void log_line(void* object, int level, const char* format, va_list args) {
    if (level <= AV_LOG_ERROR && object && *static_cast<const AVClass**>(object) == avcodec_get_class()) {
      auto* ctx = static_cast<AVCodecContext*>(object);
      if (ctx->get_format == &H264Decoder::pick_format && ctx->opaque) {
        static_cast<H264Decoder*>(ctx->opaque)->logged_error_.store(true);
      }
    }
    av_log_default_callback(object, level, format, args);
  }

 public:
  static void watch_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&H264Decoder::log_line); });
  }

 private:
  // Only 8-bit 4:2:0 is shown: anything else is refused when libavcodec asks, before it allocates a
  // picture of that format.
  static AVPixelFormat pick_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_YUV420P || *f == AV_PIX_FMT_YUVJ420P) return *f;
    }
    static_cast<H264Decoder*>(ctx->opaque)->refused_format_ = offered[0];
    return AV_PIX_FMT_NONE;
  }

  // The slices of one frame, which libavcodec runs as independent jobs: on the slice threads, or
  // here one after the other when the frame is small.
  static int execute_slices(AVCodecContext* ctx, int (*job)(AVCodecContext*, void*), void* args, int* results,
                            int count, int size) {
    auto* self = static_cast<H264Decoder*>(ctx->opaque);
    if (!self->serial_ && self->threaded_execute_) return self->threaded_execute_(ctx, job, args, results, count, size);
    for (int i = 0; i < count; ++i) {
      const int r = job(ctx, static_cast<char*>(args) + static_cast<std::ptrdiff_t>(i) * size);
      if (results) results[i] = r;
    }
    return 0;
  }

  // Pictures from the process's pool (see PicturePool); other formats from libavcodec's own.
  static int pooled_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    auto* self = static_cast<H264Decoder*>(ctx->opaque);
    if (H264Allocations* a = self->options_.allocations.get()) {
      ++a->pictures;
      const std::uint64_t pixels = std::uint64_t(std::max(frame->width, 0)) * std::uint64_t(std::max(frame->height, 0));
      for (std::uint64_t seen = a->largest_pixels.load();
           pixels > seen && !a->largest_pixels.compare_exchange_weak(seen, pixels);) {
      }
    }
    if ((frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) || frame->width <= 0 ||
        frame->height <= 0) {
      return avcodec_default_get_buffer2(ctx, frame, flags);
    }
    int w = frame->width, h = frame->height;
    int stride_align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, stride_align);
    const PictureLayout layout = layout_420(std::size_t(w), std::size_t(h));
    for (int i = 0; i < 3; ++i) {
      if (stride_align[i] > 0 && layout.linesize[i] % stride_align[i] != 0) return avcodec_default_get_buffer2(ctx, frame, flags);
    }
    PicturePool::Block* block = PicturePool::shared().take(layout.bytes, self->owner_);
    if (!block) return AVERROR(ENOMEM);
    AVBufferRef* ref = av_buffer_create(block->data, block->size, &H264Decoder::give_back_picture, block, 0);
    if (!ref) {
      PicturePool::shared().give_back(block);
      return AVERROR(ENOMEM);
    }
    frame->buf[0] = ref;
    for (int i = 0; i < 3; ++i) {
      frame->data[i] = block->data + layout.offset[i];
      frame->linesize[i] = layout.linesize[i];
    }
    frame->extended_data = frame->data;
    likely_picture.store((std::uint64_t(w) << 32) | std::uint64_t(h));
    return 0;
  }

  static void give_back_picture(void* block, std::uint8_t*) {
    PicturePool::shared().give_back(static_cast<PicturePool::Block*>(block));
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

  static bool same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  static std::string size_text(const SpsInfo& info) {
    return std::to_string(info.width) + "×" + std::to_string(info.height);
  }

  struct FirstCost {
    double wall_ms = 0, cpu_ms = 0;
    long faults = 0, thread_faults = 0;
    static FirstCost now() {
      FirstCost c;
      timespec t{};
      clock_gettime(CLOCK_MONOTONIC, &t);
      c.wall_ms = double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      c.cpu_ms = double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      c.faults = u.ru_minflt + u.ru_majflt;
      getrusage(RUSAGE_THREAD, &u);
      c.thread_faults = u.ru_minflt + u.ru_majflt;
      return c;
    }
  };

  H264DecoderOptions options_;
  bool first_done_ = false;  // the first picture's cost was logged
  const std::uint64_t owner_ = next_picture_owner.fetch_add(1);  // of the pictures it writes
  std::vector<std::uint8_t> sps_, pps_;  // the newest the stream brought
  std::optional<SpsInfo> info_;          // of sps_
  std::optional<PpsInfo> pps_info_;      // of pps_
  H264StillRows still_;
  // A picture of this session was decoded with errors: nothing is marked unchanged until a fresh
  // session decodes an IDR. Sessions are reopened for that at most once in kReopenSpacing.
  bool erred_ = false;
  std::atomic<bool> logged_error_{false};  // libavcodec logged an error for the frame in hand
  std::optional<std::chrono::steady_clock::time_point> reopened_at_;
  static constexpr std::chrono::seconds kReopenSpacing{1};
  std::uint64_t sequence_ = 0;
  // The sets libavcodec was last given, and what that SPS announces: the stream's current size.
  std::vector<std::uint8_t> handed_sps_, handed_pps_;
  std::optional<SpsInfo> handed_info_;
  molvex_core::SpacedLines sets_lines_;  // "换用新的 SPS/PPS", which a host can cause on every frame
  std::optional<AVPixelFormat> refused_format_;
  std::unique_ptr<AVCodecContext, CodecContextFree> context_;
  std::unique_ptr<AVCodecContext, CodecContextFree> spare_;  // opened by prepare(), not yet a session
  std::unique_ptr<AVPacket, PacketFree> packet_;
  bool opened_once_ = false;
  // Frames up to this size (slices and parameter sets) are decoded without the slice threads: a
  // 1080p frame in which hardly anything changed is all skipped blocks, and waking three idle threads
  // for them cost more CPU than their share (bench/viewer/decoder_cost_bench.cpp, one 16x16 cell
  // changed, 1.1 kB: 0.73-0.78 ms on one thread, 0.79-1.10 ms of CPU on four for 0.34-0.68 ms of
  // wall time). Frames of a moving region (2 kB and up) decoded 0.4 ms slower on one thread in a
  // session: those stay with the threads.
  static constexpr std::size_t kSerialBytes = 1024;
  bool serial_ = false;
  using Execute = int (*)(AVCodecContext*, int (*)(AVCodecContext*, void*), void*, int*, int, int);
  Execute threaded_execute_ = nullptr;
};

}  // namespace

MakeResult make_h264_decoder(H264DecoderOptions options) {
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  H264Decoder::watch_log();
  return std::unique_ptr<VideoDecoder>(std::make_unique<H264Decoder>(std::move(options)));
}

}  // namespace molvex_platform::decoder
