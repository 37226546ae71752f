#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

extern "C" {
#include <x264.h>
}

#include "core/base/log.hpp"
#include "platform/encoder/encoder.hpp"
#include "frame_qp.hpp"
#include "key_recode.hpp"
#include "still_areas.hpp"
#include "unchanged_blocks.hpp"
#include "warm_keeper.hpp"
#include "x264_open.hpp"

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

// A frame of its own re-coding still areas right after one of changes is stamped this much later.
constexpr std::int64_t kOwnFrameUs = 1'000;
// While changes go on, one such frame at most every other frame interval (half an interval early
// at most, as grabs come unevenly), so the still areas beside motion that never stops get their
// share all along, and the viewer decodes at most one and a half times the frames of the frame
// rate. libx264 predicts a block's motion from the frame before, and a frame of its own holds
// none: the large change after it gets the wide search. Each such frame costs a few bits for every
// moving block besides (about 3 kB at 1080p during a scroll: told not to move, where it would be
// predicted to), so while only a few blocks wait (the blank ends of lines in a scroll, still for a
// moment) it comes at most once in kOwnFrameGapUs.
constexpr std::int64_t kOwnFrameEvery = 2;
constexpr std::int64_t kOwnFrameGapUs = 1'000'000;
// Text reads at this quantiser and finer (the worst 16x16 block of small dense text off by a mean of
// 16 of 255 in luma; 24 at 41, 31 at 44): a large change of new content is coded at it at the
// coarsest, where the limit allows.
constexpr int kReadableQp = 38;

class DirectX264Session final : public H264Session {
 public:
  // `reused`: `x264` served a session before. Nothing of it is referenced: the first frame here is
  // an IDR with fresh parameter sets, and all rate and block state starts anew with this session.
  DirectX264Session(X264Handle x264, bool reused, X264Shape shape, std::shared_ptr<X264Keeper> keeper,
                    const RateSettings& rate, SampleCallback callback)
      : handle_(std::move(x264)), x264_(handle_.get()), reused_(reused), shape_(shape), keeper_(std::move(keeper)),
        width_(shape.width), height_(shape.height), callback_(std::move(callback)), qp_(frame_qp_rate(rate)),
        areas_(width_, height_) {
    set_rate_fields(rate);
    x264_encoder_parameters(x264_, &plain_param_);
    plain_param_.param_free = nullptr;
    // An instance from a session before may have been left with the re-coding frames' settings.
    plain_param_.analyse.b_fast_pskip = 1;
    plain_param_.analyse.b_dct_decimate = 1;
    plain_param_.analyse.i_me_method = X264_ME_DIA;
  }
  // An instance that ended cleanly, with no frame inside, is kept warm for the next session.
  ~DirectX264Session() override {
    if (keeper_ && !failed_ && x264_encoder_delayed_frames(x264_) == 0) keeper_->keep(std::move(handle_), shape_);
  }

  bool reused() const override { return reused_; }

  bool warm_up(capture::PixelBufferRef picture) override {
    if (closed_ || encoded_any_ || !picture || picture->width() != width_ || picture->height() != height_) return false;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = int(picture->stride());
    in.img.plane[0] = const_cast<std::uint8_t*>(picture->y());
    in.img.plane[1] = const_cast<std::uint8_t*>(picture->uv());
    in.i_type = X264_TYPE_IDR;
    in.i_qpplus1 = FrameQp::kMinQp + 20 + 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(x264_, &nals, &count, &in, &out) < 0) {
      failed_ = true;
      return false;
    }
    // The output is dropped; the next frame is forced to be an IDR with its parameter sets.
    return true;
  }

  int encode(capture::PixelBufferRef picture, std::int64_t pts_us, bool force_key) override {
    if (closed_) return -EPIPE;
    if (!picture || picture->width() != width_ || picture->height() != height_) return -EINVAL;
    const capture::PixelBuffer& pic = *picture;
    // Without a picture before it x264 starts with a key frame whatever is asked; after a frame
    // dropped for the limit, the viewer needs one.
    bool key = force_key || !encoded_any_ || key_owed_;
    // The key frame owed waits until the bucket has drained (see below).
    if (key_owed_ && held_at_ && pts_us < *held_at_) return 0;
    x264_picture_t in = input(pic, pts_us, key);
    // Blocks unchanged since the picture x264 encoded last. Only that very picture counts: after a
    // failure nothing is known about what x264 holds.
    const std::uint32_t blocks = areas_.blocks();
    if (previous_) {
      find_unchanged_blocks(pic, *previous_, areas_to_compare(pic, *previous_), areas_.unchanged());
    } else {
      areas_.unchanged().assign(blocks, 0);
    }
    // Changed blocks, and those of them that were still for a while before: new content.
    const auto [changed, fresh] = areas_.note_changes(pts_us);
    int qp = qp_.choose(pts_us, key, key ? blocks : changed, blocks);
    // A key frame after the first (the viewer fell behind or lost a frame): as fine as what the limit
    // leaves above the rate allows, and no finer than the quantiser most of the still picture the
    // viewer had was coded at (three blocks in four at it or finer), so it gets back that picture, or as
    // much of it as the rate allows, rather than one to be refined all over again. Tried first from
    // what re-coding still blocks showed the picture costs at the refining quantiser (a key frame
    // costs more, with nothing to predict from), text losing about half its bits in 12 steps
    // coarser. The first key frame, of content not costed yet, aims at the rate's key target.
    KeyRecode recode = KeyRecode::aimed_at(qp_.key_target_bits(pts_us));
    if (key && encoded_any_) {
      const int held = areas_.held_quantiser(pts_us);
      if (held >= 0) {
        const double allowance = std::max(qp_.burst_bits(pts_us), qp_.key_target_bits(pts_us));
        const int refine_qp = areas_.refine_qp();
        const int floor = std::max(held, refine_qp);
        int start = std::max(floor, qp);
        if (qp_.refine_cost_known()) {
          const double guess = double(blocks) * qp_.refine_bits(refine_qp) * std::exp2(-double(floor - refine_qp) / 12.0);
          start = floor + (guess > allowance ? int(std::ceil(12.0 * std::log2(guess / allowance))) : 0);
        }
        qp = std::min(start, int(FrameQp::kMaxQp));
        recode = KeyRecode::within(allowance, floor);
        molvex_core::log::debug(kX264BackendLog, "[encoder] 关键帧 {}ms 画面多数块量化 {}，从量化 {} 试起，可用 {} 字节",
                                pts_us / 1000, held, qp, std::int64_t(allowance / 8));
      }
    }
    // Changes that would break the limit even at the coarsest quantiser (noise, video beyond the
    // rate) wait until the bucket drains: sent anyway they would leave a backlog that holds the
    // next picture and every refinement back for as long as it takes to drain. The picture x264
    // holds stays the one compared with, so the next frame carries these changes too.
    if (qp_.limited() && !key && changed > 0 && qp == FrameQp::kMaxQp && qp_.over_limit(pts_us)) {
      held_at_ = pts_us;
      return 0;
    }
    held_at_.reset();
    // A large change of new content after stillness (a window opening, a page turned): coded at the
    // rate's quantiser for a frame's share it came out unreadable and took most of a second of
    // re-coding to read. It may take what the limit leaves above the rate, as far as it needs to
    // read (whatever else changed with it, an animation beside, goes at the same quantiser), and no
    // more: the rate's quantiser comes from changes seen before, and a page after a few typed
    // characters (which cost next to nothing) came out at 806 kB at 31, 2.1 times the rate.
    if (!key && fresh >= areas_.large_change()) {
      qp = std::max(std::min(qp, kReadableQp), qp_.fresh_qp(qp_.burst_bits(pts_us), fresh, changed));
    }
    std::uint32_t refined = 0;
    if (!key) {
      qp = areas_.plan_frame(pts_us, qp, changed, refined, qp_, recon_.y != nullptr);
      attach_block_hints(in);
      if (const std::uint8_t* held_y = areas_.keep_coarse_blocks(pic, recon_, qp, qp < areas_.last_qp() || refined > 0)) {
        in.img.plane[0] = const_cast<std::uint8_t*>(held_y);
        in.img.plane[1] = const_cast<std::uint8_t*>(areas_.held_uv());
      }
      // A block re-coded for sharpness is coded whatever its residual: libx264 otherwise skips a
      // block whose residual at the frame's quantiser comes to a few small coefficients, which
      // leaves it at the quality it had. Only in those frames: elsewhere that saves bits and time.
      // libx264's quick motion search starts from the motion of the frame before; after a frame
      // that moved nothing (a still one, a clock's tick) it does not find a scroll of text, which
      // then costs ten times as much at any quantiser: the first frame of a large change after
      // such a frame gets the wide search, whose motion the next frames carry on.
      const bool precise = refined > 0;
      bool search = false;
      if (changed >= areas_.large_change()) search = !moved_;
      if (precise != precise_ || search != search_) {
        // libx264 frees them once applied: a kept instance outlives this session.
        if (auto* param = static_cast<x264_param_t*>(std::malloc(sizeof(x264_param_t)))) {
          precise_ = precise;
          search_ = search;
          *param = plain_param_;
          param->analyse.b_fast_pskip = !precise;
          param->analyse.b_dct_decimate = !precise;
          param->analyse.i_me_method = search ? X264_ME_UMH : X264_ME_DIA;
          param->param_free = free_for_x264;
          in.param = param;
        }
      }
    }
    previous_.reset();
    in.i_qpplus1 = qp + 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(x264_, &nals, &count, &in, &out);
    bool over = false;
    if (qp_.limited() && !key && size > 0 && qp < FrameQp::kMaxQp && double(size) * 8.0 > qp_.room_left(pts_us)) {
      // Beyond what the limit leaves above the rate (the changes cost far more than the frames
      // before said): nothing of it goes out, and the picture is coded again as a key frame that
      // fits (libx264 cannot code a frame again from the picture before), no finer than this one.
      // At the coarsest quantiser already, a key frame would not come out smaller.
      const double room = std::max(qp_.room_left(pts_us), 0.0);
      molvex_core::log::debug(kX264BackendLog, "[encoder] 帧 {}ms 量化 {} {} 字节，超出限额 {} 字节，改编为关键帧", pts_us / 1000, qp,
                              size, std::int64_t(room / 8));
      key = over = true;
      recode = KeyRecode::within(room, qp);
      qp = std::min(qp + int(std::ceil(12.0 * std::log2(double(size) * 8.0 / std::max(room, 1.0)))), int(FrameQp::kMaxQp));
      in = input(pic, pts_us, true);
      in.i_qpplus1 = qp + 1;
      size = x264_encoder_encode(x264_, &nals, &count, &in, &out);
    }
    if (key && size > 0) {
      for (auto next = recode.next(qp, double(size) * 8.0); next && size > 0; next = recode.next(qp, double(size) * 8.0)) {
        molvex_core::log::debug(kX264BackendLog, "[encoder] 关键帧 {}ms 第 {} 次 量化 {} {} 字节（上限 {}），再试量化 {}", pts_us / 1000,
                                recode.tries(), qp, size, std::int64_t(recode.limit() / 8), *next);
        qp = *next;
        in.i_qpplus1 = qp + 1;
        size = x264_encoder_encode(x264_, &nals, &count, &in, &out);
      }
    }
    if (size < 0) {
      areas_.forget();
      failed_ = true;
      recon_ = {};
      return -EIO;
    }
    if (over && size > 0 && double(size) * 8.0 > recode.limit() && !qp_.drained(pts_us)) {
      // Not even the coarsest fits: the picture waits, as one held back before coding, and the
      // viewer gets a key frame once the bucket has drained (libx264 now holds one it never got).
      // With the bucket empty it goes out as it is: no quantiser keeps such content within the limit.
      molvex_core::log::debug(kX264BackendLog, "[encoder] 帧 {}ms 量化 {} 仍超出限额，留待下一帧", pts_us / 1000, qp);
      key_owed_ = true;
      held_at_ = qp_.drained_from(pts_us);
      previous_.reset();
      recon_ = {};
      return 0;
    }
    key_owed_ = key_owed_ && !key;
    note_reconstruction(out);
    previous_ = std::move(picture);
    last_pts_ = pts_us;
    if (size > 0) {
      // No frame delay: the output is the picture just given.
      const bool finer = !key && areas_.planned_finer();
      if (finer) {
        const double planned = double(refined) * qp_.finer_bits(qp);
        qp_.encoded_finer(pts_us, qp, std::size_t(size), refined);
        areas_.note_refined(0, refined, planned, qp_.finer_bits(qp) * double(refined));
      } else {
        const double planned = double(refined) * qp_.refine_bits(qp);
        qp_.encoded(pts_us, out.b_keyframe != 0, qp, std::size_t(size), key ? blocks : changed, blocks, refined, qp,
                    fresh);
        areas_.note_refined(key ? blocks : fresh, refined, planned, qp_.refine_bits(qp) * double(refined));
      }
      molvex_core::log::trace(kX264BackendLog, "[encoder] 帧 {}ms {} 量化 {} 变化块 {} 细化块 {} 已达标 {} 精修 {} {} 字节",
                              pts_us / 1000, key ? "关键帧" : "", qp, changed, refined, key ? 0 : areas_.recoded_at_target(),
                              finer ? refined : 0, size);
      encoded_any_ = true;
      moved_ = !key && changed >= areas_.large_change();
      if (moved_) areas_.note_large_change(pts_us);
      areas_.note_coded(key, qp, pts_us, precise_, recon_);
      if (areas_.audit_due(pts_us) && previous_) areas_.audit(pts_us, *previous_, recon_);
      deliver(nals, count, out);
      // Changes too costly to carry the re-coding of still areas at the refining quantiser (motion
      // that goes on): the still areas get a frame of their own right after, the same picture
      // again, so they are refined while the motion lasts, as the rate allows.
      const std::int64_t own_gap =
          areas_.ready_blocks() >= areas_.large_change() ? kOwnFrameEvery * frame_us_ - frame_us_ / 2 : kOwnFrameGapUs;
      if (!key && changed > 0 && refined == 0 && pts_us - own_frame_at_ >= own_gap &&
          areas_.refine_now(pts_us + kOwnFrameUs, qp_)) {
        own_frame_at_ = pts_us;
        return encode(previous_, pts_us + kOwnFrameUs, false);
      }
    }
    return 0;
  }

  bool refining() const override { return areas_.ready_blocks() > 0 || areas_.finer_ready() > 0; }

  std::optional<std::int64_t> refine_from_us() const override {
    // A picture held back is worth encoding again as soon as the limit lets it through.
    if (held_at_) return key_owed_ ? *held_at_ : qp_.within_limit_from(*held_at_);
    if (areas_.ready_blocks() > 0) return qp_.spare_from(last_pts_ + frame_us_, qp_.refine_bits(areas_.refine_qp()));
    if (areas_.finer_ready() > 0) return qp_.spare_from(last_pts_ + frame_us_, qp_.finer_bits(areas_.finer_qp() - 1));
    return std::nullopt;
  }

  int apply_rate(const RateSettings& rate) override {
    qp_.set_rate(frame_qp_rate(rate));
    set_rate_fields(rate);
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
      failed_ = true;  // flushed: it takes no frames after this
      if (size < 0) {
        callback_(-EIO, nullptr);
        return;
      }
      if (size > 0) deliver(nals, count, out);
    }
  }

 private:
  // libx264's input for `pic` at `pts_us`, an IDR where `key`.
  static x264_picture_t input(const capture::PixelBuffer& pic, std::int64_t pts_us, bool key) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = int(pic.stride());
    in.img.plane[0] = const_cast<std::uint8_t*>(pic.y());
    in.img.plane[1] = const_cast<std::uint8_t*>(pic.uv());
    in.i_pts = pts_us;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    return in;
  }

  void set_rate_fields(const RateSettings& rate) {
    frame_us_ = 1'000'000 / std::max<std::uint32_t>(rate.expected_fps, 1);
    areas_.set_rate(frame_us_, rate.still_qp);
  }

  // x264's per-block hints (malloc'd: x264 frees them): every block unchanged since the picture it
  // encoded last and not re-coded now, which x264 then copies without analysis as long as the frame
  // is no finer than the one before.
  void attach_block_hints(x264_picture_t& in) {
    const std::uint32_t blocks = areas_.blocks();
    auto* info = static_cast<std::uint8_t*>(std::malloc(blocks));
    if (!info) return;
    bool any = false;
    for (std::uint32_t i = 0; i < blocks; ++i) {
      const bool same = areas_.hinted_unchanged(i);
      info[i] = same ? X264_MBINFO_CONSTANT : 0;
      any = any || same;
    }
    if (!any) {
      std::free(info);
      return;
    }
    in.prop.mb_info = info;
    in.prop.mb_info_free = free_for_x264;  // x264 keeps the array as long as it needs it
  }

  // Where libx264's reconstruction of the frame just encoded is: the picture the next one is
  // predicted from, which it keeps untouched until that one is encoded.
  void note_reconstruction(const x264_picture_t& out) {
    recon_ = {};
    if ((out.img.i_csp & X264_CSP_MASK) != X264_CSP_NV12 || out.img.i_plane != 2 || (out.img.i_csp & X264_CSP_HIGH_DEPTH)) return;
    recon_ = {out.img.plane[0], out.img.plane[1], std::size_t(out.img.i_stride[0]), std::size_t(out.img.i_stride[1])};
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

  X264Handle handle_;
  x264_t* x264_;
  bool reused_ = false;
  bool failed_ = false;  // a failed or flushing encode: not handed on
  X264Shape shape_;
  std::shared_ptr<X264Keeper> keeper_;
  std::uint32_t width_, height_;
  SampleCallback callback_;
  FrameQp qp_;
  StillAreas areas_;
  bool encoded_any_ = false;
  capture::PixelBufferRef previous_;  // what x264 encoded last, while that is known
  PlaneView recon_;                   // libx264's picture of the frame encoded last
  // libx264's parameters for ordinary frames; those of frames re-coding still blocks or searching
  // widely for motion are made from them.
  x264_param_t plain_param_{};
  // Whether the parameters in force are those of a frame re-coding still blocks, and those of the
  // wide motion search: unknown until the first frame that is not a key frame sets them.
  bool precise_ = true, search_ = true;
  bool moved_ = false;  // the frame encoded last was a large change with its own motion
  std::int64_t frame_us_ = 0;                   // a frame interval at the expected frame rate
  std::int64_t last_pts_ = 0;                   // the instant of the picture encoded last
  std::optional<std::int64_t> held_at_;         // the instant of a changed picture held back by the limit
  bool key_owed_ = false;                       // a frame was dropped for the limit: the next is a key frame
  // The instant of the last frame followed by one of its own.
  std::int64_t own_frame_at_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
  bool closed_ = false;
};

class X264Backend final : public H264Backend {
 public:
  explicit X264Backend(std::chrono::steady_clock::duration keep_warm)
      : warm_(std::make_shared<X264Keeper>(keep_warm)) {}

  CreateResult create(const SessionSettings& settings, const RateSettings& rate, bool require_hardware,
                      SampleCallback callback) override {
    if (require_hardware) return CreateFailure{-ENODEV, "没有硬件 H.264 编码器"};
    if (settings.width < 2 || settings.height < 2 || settings.width > 16384 || settings.height > 16384) {
      return CreateFailure{-EINVAL, "编码尺寸无效"};
    }
    const X264Shape shape{settings.width, settings.height, std::max<std::uint32_t>(rate.expected_fps, 1),
                          direct_slice_threads()};
    // Opening libx264 is cheap; its first frames are not (tens of milliseconds of first-touched
    // memory), just when a viewer waits for its first picture.
    if (X264Handle warm = warm_->take(shape)) {
      return std::unique_ptr<H264Session>(
          new DirectX264Session(std::move(warm), true, shape, warm_, rate, std::move(callback)));
    }
    auto opened = open_x264(shape);
    if (auto* failure = std::get_if<CreateFailure>(&opened)) return *failure;
    return std::unique_ptr<H264Session>(
        new DirectX264Session(std::move(std::get<X264Handle>(opened)), false, shape, warm_, rate, std::move(callback)));
  }

  std::string software_name() const override { return "libx264"; }

 private:
  std::shared_ptr<X264Keeper> warm_;
};

}  // namespace

std::unique_ptr<H264Backend> make_x264_backend(std::chrono::steady_clock::duration keep_warm) {
  return std::make_unique<X264Backend>(keep_warm);
}

std::shared_ptr<H264Backend> shared_x264_backend() {
  static const std::shared_ptr<H264Backend> backend = make_x264_backend();
  return backend;
}

}  // namespace molvex_platform::encoder
