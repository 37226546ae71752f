#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <pthread.h>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "core/base/log.hpp"
#include "core/base/usable_cores.hpp"
#include "platform/encoder/encoder.hpp"
#include "frame_qp.hpp"
#include "unchanged_blocks.hpp"
#include "warm_keeper.hpp"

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

void free_for_x264(void* data) { std::free(data); }

// Still areas are re-coded at a fine quantiser once they have not changed for this long: long
// enough that a line being typed or a scroll in progress is not refined between two changes,
// short enough that the picture is sharp well within a second of the screen settling. No longer
// than the 200 ms after which a still screen's last picture is encoded again anyway, so that
// re-encode finds the area settled.
constexpr std::int64_t kSettleUs = 200'000;
// The still target where the caller names none.
constexpr int kDefaultStillQp = 24;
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
// While nothing waits to be re-coded, at most this often the picture libx264 holds (what the
// viewer shows) is compared with the screen: a block believed done but off by more than a mean of
// kAuditOff in luma is re-coded.
constexpr std::int64_t kAuditEveryUs = 1'000'000;
constexpr std::uint32_t kAuditOff = 8;
// A key frame coming out more than this many times its target is coded again, coarser.
constexpr double kKeyRecodeFactor = 2.0;
// At most this many times.
constexpr int kKeyRecodes = 3;

// What a libx264 instance was opened for: another session of the same shape may take it over.
struct X264Shape {
  std::uint32_t width = 0, height = 0, fps = 0, threads = 0;
  bool operator==(const X264Shape&) const = default;
};
struct X264Close {
  void operator()(x264_t* x264) const { x264_encoder_close(x264); }
};
using X264Handle = std::unique_ptr<x264_t, X264Close>;
using X264Keeper = WarmKeeper<X264Handle, X264Shape>;

class DirectX264Session final : public H264Session {
 public:
  // `reused`: `x264` served a session before. Nothing of it is referenced: the first frame here is
  // an IDR with fresh parameter sets, and all rate and block state starts anew with this session.
  DirectX264Session(X264Handle x264, bool reused, X264Shape shape, std::shared_ptr<X264Keeper> keeper,
                    const RateSettings& rate, SampleCallback callback)
      : handle_(std::move(x264)), x264_(handle_.get()), reused_(reused), shape_(shape), keeper_(std::move(keeper)),
        width_(shape.width), height_(shape.height), blocks_(((width_ + 15) / 16) * ((height_ + 15) / 16)),
        callback_(std::move(callback)), qp_(frame_qp_rate(rate)), coded_qp_(blocks_, kUncoded),
        changed_at_(blocks_, 0), chosen_(blocks_, 0) {
    set_rate_fields(rate);
    x264_encoder_parameters(x264_, &plain_param_);
    plain_param_.param_free = nullptr;
    // An instance from a session before may have been left with the re-coding frames' settings.
    plain_param_.analyse.b_fast_pskip = 1;
    plain_param_.analyse.b_dct_decimate = 1;
    plain_param_.analyse.i_me_method = X264_ME_DIA;
    // Written in the first frame after a key frame that keeps still blocks: faulted in here, before
    // the connection, rather than then (760 pages at 1080p, tens of milliseconds on a busy VM).
    const std::size_t stride = (std::size_t(width_) + 63) / 64 * 64;
    held_y_.resize(stride * height_);
    held_uv_.resize(stride * ((height_ + 1) / 2));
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
    // Blocks unchanged since the picture x264 encoded last. Only that very picture counts: after a
    // failure nothing is known about what x264 holds.
    if (previous_) {
      find_unchanged_blocks(pic, *previous_, areas_to_compare(pic, *previous_), unchanged_);
    } else {
      unchanged_.assign(blocks_, 0);
    }
    // Changed blocks, and those of them that were still for a while before: new content.
    std::uint32_t changed = 0, fresh = 0;
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      if (!unchanged_[i]) {
        ++changed;
        if (pts_us - changed_at_[i] >= kSettleUs) ++fresh;
        changed_at_[i] = pts_us;
      }
    }
    int qp = qp_.choose(pts_us, key, key ? blocks_ : changed, blocks_);
    // A key frame after the first (the viewer fell behind or lost a frame) of a picture refined
    // finer than the rate's key quantiser: coded at the quantiser most of that picture was coded at
    // (three blocks in four at it or finer), as far as what the limit leaves above the rate allows,
    // so the viewer gets back the picture it had rather than one to be refined all over again.
    double key_allowance = 0;
    if (key && encoded_any_) {
      const int held = held_quantiser();
      if (held >= 0 && held < qp) {
        key_allowance = std::max(qp_.burst_bits(pts_us), qp_.key_target_bits(pts_us));
        int start = std::max(held, refine_qp());
        if (qp_.refine_cost_known()) {
          // Re-coding still blocks showed what the picture costs at the refining quantiser; text
          // loses about half its bits in 12 steps coarser.
          const double guess = double(blocks_) * qp_.refine_bits(refine_qp()) * std::exp2(-double(start - refine_qp()) / 12.0);
          if (guess > key_allowance) start += int(std::ceil(12.0 * std::log2(guess / key_allowance)));
        }
        qp = std::min(start, qp);
      }
    }
    // Changes that would break the limit even at the coarsest quantiser (noise, video beyond the
    // rate) wait until the bucket drains: sent anyway they would leave a backlog that holds the
    // next picture and every refinement back for as long as it takes to drain. The picture x264
    // holds stays the one compared with, so the next frame carries these changes too.
    if (!key && changed > 0 && qp == FrameQp::kMaxQp && qp_.over_limit(pts_us)) {
      held_at_ = pts_us;
      return 0;
    }
    held_at_.reset();
    // A large change of new content after stillness (a window opening, a page turned): coded at the
    // rate's quantiser for a frame's share it came out unreadable and took most of a second of
    // re-coding to read. It may take what the limit leaves above the rate, as far as it needs to
    // read (whatever else changed with it, an animation beside, goes at the same quantiser).
    if (!key && fresh >= large_change() && qp > kReadableQp) {
      qp = std::min(qp, std::max(kReadableQp, qp_.fresh_qp(qp_.burst_bits(pts_us), fresh, changed)));
    }
    std::uint32_t refined = 0;
    if (!key) {
      qp = plan_frame(pts_us, qp, changed, refined);
      attach_block_hints(in);
      keep_coarse_blocks(pic, in, qp, qp < last_qp_ || refined > 0);
      // A block re-coded for sharpness is coded whatever its residual: libx264 otherwise skips a
      // block whose residual at the frame's quantiser comes to a few small coefficients, which
      // leaves it at the quality it had. Only in those frames: elsewhere that saves bits and time.
      // libx264's quick motion search starts from the motion of the frame before; after a frame
      // that moved nothing (a still one, a clock's tick) it does not find a scroll of text, which
      // then costs ten times as much at any quantiser: the first frame of a large change after
      // such a frame gets the wide search, whose motion the next frames carry on.
      const bool precise = refined > 0;
      bool search = false;
      if (changed >= large_change()) search = !moved_;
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
    if (key && size > 0) {
      // A key frame far beyond its target (content unlike any costed before) is coded again,
      // coarser by what it overshot: sent as it is it would hold the link and every refinement
      // back for many frames. Nothing of a try that overshot goes out; each is an IDR. Fine detail
      // does not halve its bits every six steps, and how the picture is cut into slices (one per
      // encoder thread) changes the cost too, so a second try may still overshoot.
      // One at the quantiser the viewer's picture held may take the allowance and no more; the
      // steps a try takes then follow how the bits fell between the tries before (a picture of
      // text halves its bits in 12-18 steps, not 6).
      const double target = key_allowance > 0 ? key_allowance : qp_.key_target_bits(pts_us);
      const double limit = key_allowance > 0 ? key_allowance : kKeyRecodeFactor * target;
      int tried_qp = -1;
      double tried_bits = 0;
      for (int tries = 0; tries < kKeyRecodes && size > 0; ++tries) {
        const double bits = double(size) * 8.0;
        if (bits <= limit || qp >= FrameQp::kMaxQp) break;
        double halving = 6.0;
        if (key_allowance > 0) {
          halving = tried_qp >= 0 && tried_bits > bits
                        ? std::clamp(double(qp - tried_qp) / std::log2(tried_bits / bits), 6.0, 24.0)
                        : 12.0;
        }
        tried_qp = qp;
        tried_bits = bits;
        qp = std::min(qp + std::max(1, int(std::ceil(halving * std::log2(bits / target)))), int(FrameQp::kMaxQp));
        in.i_qpplus1 = qp + 1;
        size = x264_encoder_encode(x264_, &nals, &count, &in, &out);
      }
    }
    if (size < 0) {
      std::fill(coded_qp_.begin(), coded_qp_.end(), kUncoded);
      failed_ = true;
      last_qp_ = -1;
      recon_ = {};
      return -EIO;
    }
    note_reconstruction(out);
    previous_ = std::move(picture);
    last_pts_ = pts_us;
    if (size > 0) {
      // No frame delay: the output is the picture just given.
      const double planned = double(refined) * qp_.refine_bits(qp);
      qp_.encoded(pts_us, out.b_keyframe != 0, qp, std::size_t(size), key ? blocks_ : changed, blocks_, refined, qp,
                  fresh);
      note_refined(key ? blocks_ : fresh, refined, planned, qp_.refine_bits(qp) * double(refined));
      molvex_core::log::trace(kX264BackendLog, "[encoder] 帧 {}ms {} 量化 {} 变化块 {} 细化块 {} {} 字节", pts_us / 1000,
                              key ? "关键帧" : "", qp, changed, refined, size);
      encoded_any_ = true;
      moved_ = !key && changed >= large_change();
      if (moved_) large_change_at_ = pts_us;
      note_coded(key, qp, pts_us);
      if (ready_blocks_ == 0 && pts_us - audited_at_ >= kAuditEveryUs) audit(pts_us);
      deliver(nals, count, out);
      // Changes too costly to carry the re-coding of still areas at the refining quantiser (motion
      // that goes on): the still areas get a frame of their own right after, the same picture
      // again, so they are refined while the motion lasts, as the rate allows.
      const std::int64_t own_gap =
          ready_blocks_ >= large_change() ? kOwnFrameEvery * frame_us_ - frame_us_ / 2 : kOwnFrameGapUs;
      if (!key && changed > 0 && refined == 0 && pts_us - own_frame_at_ >= own_gap && refine_now(pts_us + kOwnFrameUs)) {
        own_frame_at_ = pts_us;
        return encode(previous_, pts_us + kOwnFrameUs, false);
      }
    }
    return 0;
  }

  bool refining() const override { return ready_blocks_ > 0; }

  std::optional<std::int64_t> refine_from_us() const override {
    // A picture held back is worth encoding again as soon as the limit lets it through.
    if (held_at_) return qp_.within_limit_from(*held_at_);
    if (ready_blocks_ == 0) return std::nullopt;
    return qp_.spare_from(last_pts_ + frame_us_, qp_.refine_bits(refine_qp()));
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
  static constexpr std::uint8_t kUncoded = 0xff;

  void set_rate_fields(const RateSettings& rate) {
    frame_us_ = 1'000'000 / std::max<std::uint32_t>(rate.expected_fps, 1);
    still_qp_ = rate.still_qp == 0 ? kDefaultStillQp : std::clamp(int(rate.still_qp), FrameQp::kMinQp, FrameQp::kMaxQp);
  }

  // The quantiser three blocks in four of the picture the decoder holds are coded at or finer; -1
  // when none is known.
  int held_quantiser() const {
    std::array<std::uint32_t, FrameQp::kMaxQp + 1> at{};
    std::uint32_t known = 0;
    for (std::uint8_t q : coded_qp_) {
      if (q == kUncoded) continue;
      ++at[std::min<std::size_t>(q, FrameQp::kMaxQp)];
      ++known;
    }
    if (known == 0) return -1;
    std::uint32_t sum = 0;
    for (int q = 0; q <= FrameQp::kMaxQp; ++q) {
      sum += at[std::size_t(q)];
      if (sum * 4 >= known * 3) return q;
    }
    return FrameQp::kMaxQp;
  }

  // Whether a large change at `at_us` carries on from one before: the last came at most about two
  // frame intervals before (a frame re-coding still areas of its own may lie between).
  bool motion_goes_on(std::int64_t at_us) const { return at_us - large_change_at_ <= 2 * frame_us_ + frame_us_ / 2; }

  // A change of this many blocks or more is large: its motion is worth searching for.
  std::uint32_t large_change() const { return std::max<std::uint32_t>(blocks_ / 64, 1); }

  // Whether a frame at `at_us` with nothing changed would re-code still blocks: some are waiting
  // and the rate has room for one.
  bool refine_now(std::int64_t at_us) const {
    const auto from = qp_.spare_from(at_us, qp_.refine_bits(refine_qp()));
    if (!from || *from > at_us) return false;
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      if (coded_qp_[i] > still_qp_ && coded_qp_[i] != kUncoded && at_us - changed_at_[i] >= kSettleUs) return true;
    }
    return false;
  }

  // The quantiser still blocks are re-coded at: one step finer than the target, since libx264
  // leaves a block as it is where the residual at the frame's quantiser would be nearly nothing.
  int refine_qp() const { return std::max(still_qp_ - 1, int(FrameQp::kMinQp)); }

  // The frame's quantiser, where the rate would code its `changed` blocks at `motion`, and the
  // still blocks it re-codes (`chosen_`, `refined` of them). libx264 codes every block of a frame
  // at one quantiser, so still blocks are re-coded in frames at the refining quantiser: frames with
  // nothing changed, and frames whose changes are cheap enough to ride along at it (a line being
  // typed, a ticking clock). Those re-code the blocks still long enough and coarser than the
  // target, the most recently changed first, as many as the bits the changes leave allow. Other
  // frames take the rate's quantiser, but fall below the last frame's only when that is two steps
  // or more finer (a fall makes libx264 look at every block again) and never below the refining
  // one for a change's sake (the blocks around it would be coarser anyway).
  int plan_frame(std::int64_t pts_us, int motion, std::uint32_t changed, std::uint32_t& refined) {
    refined = 0;
    std::fill(chosen_.begin(), chosen_.end(), std::uint8_t(0));
    if (last_qp_ < 0) return motion;
    const int target = refine_qp();
    if (changed == 0) motion = std::min(motion, last_qp_);  // nothing to code coarser
    int qp = std::max(motion, last_qp_);
    if (motion <= last_qp_ - 2) qp = std::max(motion, std::min(target, last_qp_));
    // A change that costs little even at the refining quantiser (a line typed, a clock, a menu) is
    // coded at it, however coarse the rate still runs after motion: it then never needs re-coding,
    // where coded at the rate's quantiser it would be re-coded once still, in a frame whose every
    // block libx264 looks at again. Not a large change carrying on from one before (motion that
    // goes on): every frame of it would spend the share meant for re-coding, and the link would
    // carry that many more bits in each.
    const double allowance = qp_.spare_bits(pts_us, false, target, 0);
    const double change_bits = qp_.change_bits(target, changed);
    if (changed > 0 && (changed < large_change() || !motion_goes_on(pts_us)) && change_bits <= allowance &&
        (target >= last_qp_ || recon_.y)) {
      qp = std::min(qp, target);
    }
    candidates_.clear();
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      if (unchanged_[i] && coded_qp_[i] > still_qp_ && pts_us - changed_at_[i] >= kSettleUs) candidates_.push_back(i);
    }
    // A fall needs the picture libx264 holds, to give it back the blocks not re-coded.
    if (qp < last_qp_ && !recon_.y) qp = last_qp_;
    if (candidates_.empty() || (target < last_qp_ && !recon_.y)) return qp;
    const double spare = qp == target ? allowance - change_bits : qp_.spare_bits(pts_us, false, target, changed);
    if (spare <= 0) return qp;
    auto budget = std::size_t(spare / qp_.refine_bits(target));
    // No more than the last re-coding frames have shown the cost of (see note_refined).
    budget = std::min<std::size_t>(budget, refine_cap_);
    budget = std::min(budget, candidates_.size());
    if (budget == 0) return qp;
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return changed_at_[a] > changed_at_[b]; });
    for (std::size_t n = 0; n < budget; ++n) chosen_[candidates_[n]] = 1;
    refined = std::uint32_t(budget);
    return target;
  }

  // x264's per-block hints (malloc'd: x264 frees them): every block unchanged since the picture it
  // encoded last and not re-coded now, which x264 then copies without analysis as long as the frame
  // is no finer than the one before.
  void attach_block_hints(x264_picture_t& in) {
    auto* info = static_cast<std::uint8_t*>(std::malloc(blocks_));
    if (!info) return;
    bool any = false;
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      const bool same = unchanged_[i] && !chosen_[i];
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

  // libx264 codes a block flagged unchanged again at the frame's quantiser where the frame is finer
  // than the one before (it looks at every block again) and where a neighbour moved (it predicts
  // the block without motion and codes its residual): still blocks coded coarser than the frame
  // would be re-coded beyond the bits planned, and in a frame finer than the one before or one
  // re-coding blocks (which codes any residual at all) every still block would cost a little.
  // Those not chosen are given to it as it holds them (its reconstruction of the frame before), so
  // it finds nothing to code there: the coarser ones, or with `all` every one.
  void keep_coarse_blocks(const capture::PixelBuffer& pic, x264_picture_t& in, int qp, bool all) {
    const std::uint32_t columns = (width_ + 15) / 16;
    auto kept = [&](std::uint32_t i) { return unchanged_[i] && !chosen_[i] && (all || coded_qp_[i] > qp); };
    bool any = false;
    for (std::uint32_t i = 0; i < blocks_ && !any; ++i) any = kept(i);
    if (!any || !recon_.y) return;
    const std::size_t stride = pic.stride();
    held_y_.assign(pic.y(), pic.y() + stride * height_);
    held_uv_.assign(pic.uv(), pic.uv() + stride * ((height_ + 1) / 2));
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      if (!kept(i)) continue;
      const std::uint32_t x = (i % columns) * 16, y = (i / columns) * 16;
      const std::uint32_t w = std::min(16u, width_ - x), bottom = std::min(y + 16, height_);
      for (std::uint32_t r = y; r < bottom; ++r) {
        std::memcpy(held_y_.data() + r * stride + x, recon_.y + std::size_t(r) * recon_.y_stride + x, w);
      }
      for (std::uint32_t r = y / 2; r < (bottom + 1) / 2; ++r) {
        std::memcpy(held_uv_.data() + r * stride + x, recon_.uv + std::size_t(r) * recon_.uv_stride + x, w);
      }
    }
    in.img.plane[0] = held_y_.data();
    in.img.plane[1] = held_uv_.data();
  }

  // Where libx264's reconstruction of the frame just encoded is: the picture the next one is
  // predicted from, which it keeps untouched until that one is encoded.
  void note_reconstruction(const x264_picture_t& out) {
    recon_ = {};
    if ((out.img.i_csp & X264_CSP_MASK) != X264_CSP_NV12 || out.img.i_plane != 2 || (out.img.i_csp & X264_CSP_HIGH_DEPTH)) return;
    recon_ = {out.img.plane[0], out.img.plane[1], std::size_t(out.img.i_stride[0]), std::size_t(out.img.i_stride[1])};
  }

  // What the decoder now holds: the blocks coded in this frame at its quantiser. In a frame finer
  // than the one before that does not re-code still blocks, libx264 looked at every still block
  // again and may have predicted one from a moving neighbour's motion, coding what that left at
  // the frame's quantiser: each is then taken to be no finer than that, so it is re-coded once
  // still if that is coarse.
  void note_coded(bool key, int qp, std::int64_t pts_us) {
    const bool looked_again = !key && last_qp_ >= 0 && qp < last_qp_ && !precise_;
    ready_blocks_ = 0;
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      if (key || !unchanged_[i] || chosen_[i] || coded_qp_[i] == kUncoded) coded_qp_[i] = std::uint8_t(qp);
      if (looked_again && qp > coded_qp_[i]) coded_qp_[i] = std::uint8_t(qp);
      if (coded_qp_[i] > still_qp_ && pts_us + frame_us_ - changed_at_[i] >= kSettleUs) ++ready_blocks_;
    }
    last_qp_ = qp;
  }

  // Whatever the bookkeeping missed (a change the capture's damage report left out, a block
  // libx264 left off in a way not foreseen here), a still picture converges to the screen: blocks
  // taken to be at the still target whose reconstruction is visibly off the picture are marked
  // coarse, so they are re-coded as any other.
  void audit(std::int64_t pts_us) {
    audited_at_ = pts_us;
    if (!recon_.y || !previous_) return;
    const capture::PixelBuffer& pic = *previous_;
    const std::uint32_t columns = (width_ + 15) / 16;
    std::uint32_t off = 0;
    for (std::uint32_t i = 0; i < blocks_; ++i) {
      if (coded_qp_[i] == kUncoded || coded_qp_[i] > still_qp_) continue;
      const std::uint32_t x = (i % columns) * 16, y = (i / columns) * 16;
      const std::uint32_t w = std::min(16u, width_ - x), bottom = std::min(y + 16, height_);
      std::uint32_t sum = 0;
      for (std::uint32_t r = y; r < bottom; ++r) {
        const std::uint8_t* a = pic.y() + std::size_t(r) * pic.stride() + x;
        const std::uint8_t* b = recon_.y + std::size_t(r) * recon_.y_stride + x;
        for (std::uint32_t c = 0; c < w; ++c) sum += std::uint32_t(std::abs(int(a[c]) - int(b[c])));
      }
      if (sum > kAuditOff * w * (bottom - y)) {
        coded_qp_[i] = FrameQp::kMaxQp;
        ++off;
      }
    }
    if (off == 0) return;
    ready_blocks_ += off;
    molvex_core::log::debug(kX264BackendLog, "[encoder] {} 块的重建画面与屏幕不符，重新编码", off);
  }

  // How many blocks the next frame may re-code. The cost of re-coding is learnt as an average over
  // what was re-coded so far, and new content (noise after text) may cost many times that: after
  // more than a few blocks of new content (blocks changed after a still while; motion that goes on
  // brings none until it stops) the count starts again at a sixteenth of the picture and doubles
  // while frames come out as planned, and it falls back to what a frame showed when re-coding cost
  // far more than planned (which the cost learnt from it, `after`, then says).
  void note_refined(std::uint32_t fresh, std::uint32_t refined, double planned, double after) {
    const std::uint32_t start = std::max<std::uint32_t>(blocks_ / 16, 1);
    if (fresh >= std::max<std::uint32_t>(blocks_ / 64, 1)) refine_cap_ = start;
    if (refined == 0) return;
    if (after > 2.0 * planned) {
      refine_cap_ = std::max<std::uint32_t>(refined / 2, 1);
    } else if (refined * 2 >= refine_cap_) {
      refine_cap_ = std::min(blocks_, std::max(start, refine_cap_ * 2));
    }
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
  std::uint32_t blocks_;  // 16x16 blocks of a picture
  SampleCallback callback_;
  FrameQp qp_;
  bool encoded_any_ = false;
  capture::PixelBufferRef previous_;  // what x264 encoded last, while that is known
  std::vector<std::uint8_t> unchanged_;         // per block: the same as in `previous_`
  std::vector<std::uint8_t> coded_qp_;          // per block: the quantiser it was last coded at
  std::vector<std::int64_t> changed_at_;        // per block: the instant of its last change
  std::vector<std::uint8_t> chosen_;            // per block: re-coded at the refining quantiser now
  std::vector<std::uint32_t> candidates_;
  int last_qp_ = -1;                            // the quantiser of the frame encoded last (-1: none)
  struct Reconstruction {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* uv = nullptr;
    std::size_t y_stride = 0, uv_stride = 0;
  } recon_;                                     // libx264's picture of the frame encoded last
  std::vector<std::uint8_t> held_y_, held_uv_;  // a frame's picture with still blocks as x264 holds them
  // libx264's parameters for ordinary frames; those of frames re-coding still blocks or searching
  // widely for motion are made from them.
  x264_param_t plain_param_{};
  // Whether the parameters in force are those of a frame re-coding still blocks, and those of the
  // wide motion search: unknown until the first frame that is not a key frame sets them.
  bool precise_ = true, search_ = true;
  bool moved_ = false;  // the frame encoded last was a large change with its own motion
  // The instant of the last large change (frames of their own in between move nothing).
  std::int64_t large_change_at_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::uint32_t refine_cap_ = std::max<std::uint32_t>(blocks_ / 16, 1);  // see note_refined
  int still_qp_ = kDefaultStillQp;
  // Blocks coded coarser than `still_qp_` and still long enough to be re-coded by the next frame:
  // only these make a still picture worth encoding again at the frame rate (a clock ticking on a
  // still screen does not).
  std::uint32_t ready_blocks_ = 0;
  std::int64_t frame_us_ = 0;                   // a frame interval at the expected frame rate
  std::int64_t last_pts_ = 0;                   // the instant of the picture encoded last
  std::optional<std::int64_t> held_at_;         // the instant of a changed picture held back by the limit
  // The instant of the last frame followed by one of its own.
  std::int64_t own_frame_at_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t audited_at_ = 0;  // the instant of the last comparison with the screen (see audit)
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
    param.i_fps_num = int(shape.fps);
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
    // Every frame brings its quantiser, and libx264 codes every block of it at that one: a
    // constant quantiser, so it keeps no half-size copy of the frames and estimates no cost. The
    // quantisers it takes are clipped to those its frame kinds get from the constant: the widest
    // factors between the kinds make that range kMinQp-kMaxQp.
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = FrameQp::kMinQp + 20;
    param.rc.f_ip_factor = 10.0f;
    param.rc.f_pb_factor = 10.0f;
    param.rc.b_mb_tree = 0;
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
    param.i_threads = int(shape.threads);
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
    // libx264's slice threads start here and take the opening thread's name; they get one of their
    // own, as a kept instance outlives the session whose encoder thread opened it.
    char opener[16] = {};
    const bool named = pthread_getname_np(pthread_self(), opener, sizeof opener) == 0;
    pthread_setname_np(pthread_self(), "molvex-x264");
    x264_t* x264 = x264_encoder_open(&param);
    if (named) pthread_setname_np(pthread_self(), opener);
    if (!x264) return CreateFailure{-EINVAL, "打开 libx264 失败"};
    return std::unique_ptr<H264Session>(
        new DirectX264Session(X264Handle(x264), false, shape, warm_, rate, std::move(callback)));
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
