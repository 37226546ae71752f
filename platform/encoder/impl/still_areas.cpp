#include "still_areas.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/base/log.hpp"

namespace molvex_platform::encoder {

namespace {

constexpr std::string_view kStillAreasLog = "molvex_platform::encoder";

// Still areas are re-coded at a fine quantiser once they have not changed for this long: long
// enough that a line being typed or a scroll in progress is not refined between two changes,
// short enough that the picture is sharp well within a second of the screen settling. No longer
// than the 200 ms after which a still screen's last picture is encoded again anyway, so that
// re-encode finds the area settled.
constexpr std::int64_t kSettleUs = 200'000;
// While nothing waits to be re-coded, at most this often the picture libx264 holds (what the
// viewer shows) is compared with the screen: a block believed done but off by more than a mean of
// kAuditOff in luma is re-coded.
constexpr std::int64_t kAuditEveryUs = 1'000'000;
constexpr std::uint32_t kAuditOff = 8;
// Text at the still target is good, not exact (settled text's luma PSNR on the viewer's screen:
// 40-44 dB in hd at 22, 36-42 in balanced at 25, 34-36 in smooth at 28): blocks still for this long
// are re-coded this many steps finer in still frames while the rate has room. From the target the
// residual is small: a 1080p page of dense text from 21 to 14 takes 172 kB (and 50 to 52 dB in
// the encoder's own picture) where bringing it from 38 to 21 took 352 kB.
constexpr std::int64_t kFinerSettleUs = 1'000'000;
constexpr int kFinerSteps = 8;

}  // namespace

StillAreas::StillAreas(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), blocks_(((width + 15) / 16) * ((height + 15) / 16)),
      coded_qp_(blocks_, kUncoded), changed_at_(blocks_, 0), chosen_(blocks_, 0), reached_(blocks_, 0),
      refine_cap_(std::max<std::uint32_t>(blocks_ / 16, 1)) {
  // Written in the first frame after a key frame that keeps still blocks: faulted in here, before
  // the connection, rather than then (760 pages at 1080p, tens of milliseconds on a busy VM).
  const std::size_t stride = (std::size_t(width_) + 63) / 64 * 64;
  held_y_.resize(stride * height_);
  held_uv_.resize(stride * ((height_ + 1) / 2));
}

void StillAreas::set_rate(std::int64_t frame_us, std::uint32_t still_qp) {
  frame_us_ = frame_us;
  still_qp_ = still_qp == 0 ? kDefaultStillQp : std::clamp(int(still_qp), FrameQp::kMinQp, FrameQp::kMaxQp);
}

StillAreas::Changes StillAreas::note_changes(std::int64_t pts_us) {
  Changes out;
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (!unchanged_[i]) {
      ++out.changed;
      if (pts_us - changed_at_[i] >= kSettleUs) ++out.fresh;
      changed_at_[i] = pts_us;
      reached_[i] = 0;
    }
  }
  return out;
}

int StillAreas::held_quantiser(std::int64_t at_us) const {
  std::array<std::uint32_t, FrameQp::kMaxQp + 1> at{};
  std::uint32_t known = 0;
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    const std::uint8_t q = coded_qp_[i];
    if (q == kUncoded || at_us - changed_at_[i] < kSettleUs) continue;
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

// The last large change came at most about two frame intervals before (a frame re-coding still
// areas of its own may lie between).
bool StillAreas::motion_goes_on(std::int64_t at_us) const {
  return at_us - large_change_at_ <= 2 * frame_us_ + frame_us_ / 2;
}

// Some blocks wait and the rate has room for one.
bool StillAreas::refine_now(std::int64_t at_us, const FrameQp& qp) const {
  const auto from = qp.spare_from(at_us, qp.refine_bits(refine_qp()));
  if (!from || *from > at_us) return false;
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (coded_qp_[i] > still_qp_ && coded_qp_[i] != kUncoded && at_us - changed_at_[i] >= kSettleUs) return true;
  }
  return false;
}

// One step finer than the target, since libx264 leaves a block as it is where the residual at the
// frame's quantiser would be nearly nothing.
int StillAreas::refine_qp() const { return std::max(still_qp_ - 1, int(FrameQp::kMinQp)); }

int StillAreas::finer_qp() const { return std::max(still_qp_ - kFinerSteps, int(FrameQp::kMinQp)); }

// libx264 codes every block of a frame at one quantiser, so still blocks are re-coded in frames at
// the refining quantiser: frames with nothing changed, and frames whose changes are cheap enough to
// ride along at it (a line being typed, a ticking clock). Those re-code the blocks still long
// enough and coarser than the target, the most recently changed first, as many as the bits the
// changes leave allow. Other frames take the rate's quantiser, but fall below the last frame's only
// when that is two steps or more finer (a fall makes libx264 look at every block again) and never
// below the refining one for a change's sake (the blocks around it would be coarser anyway).
int StillAreas::plan_frame(std::int64_t pts_us, int motion, std::uint32_t changed, std::uint32_t& refined,
                           const FrameQp& qp_rate, bool have_recon) {
  refined = 0;
  recoded_at_target_ = 0;
  held_all_ = false;
  finer_ = false;
  std::fill(chosen_.begin(), chosen_.end(), std::uint8_t(0));
  if (last_qp_ < 0) return motion;
  const int target = refine_qp();
  if (changed == 0) motion = std::min(motion, last_qp_);  // nothing to code coarser
  int qp = std::max(motion, last_qp_);
  if (motion <= last_qp_ - 2) qp = std::max(motion, std::min(target, last_qp_));
  // A change is coded no finer than the refining quantiser, even after frames finer than it (still
  // text re-coded beyond the target): what changed may change again, and goes finer once still.
  if (changed > 0) qp = std::max(qp, target);
  // A change that costs little even at the refining quantiser (a line typed, a clock, a menu) is
  // coded at it, however coarse the rate still runs after motion: it then never needs re-coding,
  // where coded at the rate's quantiser it would be re-coded once still, in a frame whose every
  // block libx264 looks at again. Not a large change carrying on from one before (motion that
  // goes on): every frame of it would spend the share meant for re-coding, and the link would
  // carry that many more bits in each.
  const double allowance = qp_rate.spare_bits(pts_us, false, target, 0);
  const double change_bits = qp_rate.change_bits(target, changed);
  if (changed > 0 && (changed < large_change() || !motion_goes_on(pts_us)) && change_bits <= allowance &&
      (target >= last_qp_ || have_recon)) {
    qp = std::min(qp, target);
  }
  candidates_.clear();
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (unchanged_[i] && coded_qp_[i] > still_qp_ && pts_us - changed_at_[i] >= kSettleUs) candidates_.push_back(i);
  }
  // A fall needs the picture libx264 holds, to give it back the blocks not re-coded.
  if (qp < last_qp_ && !have_recon) qp = last_qp_;
  if (candidates_.empty()) return plan_finer(pts_us, qp, changed, refined, qp_rate, have_recon);
  if (target < last_qp_ && !have_recon) return qp;
  // Nor does motion that goes on ride along at the refining quantiser with the still blocks: what
  // it costs there is known only from its frames at the rate's (grain costs next to nothing at 45
  // and tens of kilobytes at 21, far beyond the limit). The still blocks get frames of their own.
  if (qp != target && changed >= large_change() && motion_goes_on(pts_us)) return qp;
  const double spare = qp == target ? allowance - change_bits : qp_rate.spare_bits(pts_us, false, target, changed);
  if (spare <= 0) return qp;
  auto budget = std::size_t(spare / qp_rate.refine_bits(target));
  // No more than the last re-coding frames have shown the cost of (see note_refined).
  budget = std::min<std::size_t>(budget, refine_cap_);
  budget = std::min(budget, candidates_.size());
  if (budget == 0) return qp;
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return changed_at_[a] > changed_at_[b]; });
  for (std::size_t n = 0; n < budget; ++n) {
    chosen_[candidates_[n]] = 1;
    recoded_at_target_ += reached_[candidates_[n]];
  }
  refined = std::uint32_t(budget);
  return target;
}

// Only in frames with nothing changed and no motion going on, so the moving content never pays for
// it; from the picture libx264 holds, which gives it back every block left alone.
int StillAreas::plan_finer(std::int64_t pts_us, int qp, std::uint32_t changed, std::uint32_t& refined,
                           const FrameQp& qp_rate, bool have_recon) {
  if (changed > 0 || !have_recon || motion_goes_on(pts_us)) return qp;
  const int finer = finer_qp();
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (unchanged_[i] && coded_qp_[i] != kUncoded && coded_qp_[i] > finer && pts_us - changed_at_[i] >= kFinerSettleUs) {
      candidates_.push_back(i);
    }
  }
  if (candidates_.empty()) return qp;
  const int target = std::max(finer - 1, int(FrameQp::kMinQp));
  const double spare = qp_rate.spare_bits(pts_us, false, target, 0);
  if (spare <= 0) return qp;
  auto budget = std::min<std::size_t>(std::size_t(spare / qp_rate.finer_bits(target)), refine_cap_);
  budget = std::min(budget, candidates_.size());
  if (budget == 0) return qp;
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return changed_at_[a] > changed_at_[b]; });
  for (std::size_t n = 0; n < budget; ++n) chosen_[candidates_[n]] = 1;
  refined = std::uint32_t(budget);
  finer_ = true;
  return target;
}

// libx264 codes a block flagged unchanged again at the frame's quantiser where the frame is finer
// than the one before (it looks at every block again) and where a neighbour moved (it predicts
// the block without motion and codes its residual): still blocks coded coarser than the frame
// would be re-coded beyond the bits planned, and in a frame finer than the one before or one
// re-coding blocks (which codes any residual at all) every still block would cost a little.
// Those not chosen are given to it as it holds them (its reconstruction of the frame before), so
// it finds nothing to code there.
const std::uint8_t* StillAreas::keep_coarse_blocks(const capture::PixelBuffer& pic, const PlaneView& recon, int qp,
                                                   bool all) {
  const std::uint32_t columns = (width_ + 15) / 16;
  auto kept = [&](std::uint32_t i) { return unchanged_[i] && !chosen_[i] && (all || coded_qp_[i] > qp); };
  bool any = false;
  for (std::uint32_t i = 0; i < blocks_ && !any; ++i) any = kept(i);
  if (!any || !recon.y) return nullptr;
  const std::size_t stride = pic.stride();
  held_stride_ = stride;
  held_all_ = all;
  held_y_.assign(pic.y(), pic.y() + stride * height_);
  held_uv_.assign(pic.uv(), pic.uv() + stride * ((height_ + 1) / 2));
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (!kept(i)) continue;
    const std::uint32_t x = (i % columns) * 16, y = (i / columns) * 16;
    const std::uint32_t w = std::min(16u, width_ - x), bottom = std::min(y + 16, height_);
    for (std::uint32_t r = y; r < bottom; ++r) {
      std::memcpy(held_y_.data() + r * stride + x, recon.y + std::size_t(r) * recon.y_stride + x, w);
    }
    for (std::uint32_t r = y / 2; r < (bottom + 1) / 2; ++r) {
      std::memcpy(held_uv_.data() + r * stride + x, recon.uv + std::size_t(r) * recon.uv_stride + x, w);
    }
  }
  return held_y_.data();
}

// The blocks coded in this frame at its quantiser. In a frame finer than the one before that does
// not re-code still blocks, libx264 looks at every still block again: it may predict one from a
// moving neighbour's motion and code what that leaves at the frame's quantiser. Each still block
// is given to it as it held it, so one left alone comes out the same: only those that came out
// otherwise are taken to be no finer than the frame (and re-coded once still if that is coarse).
// Marking them all, the blocks already at the target were re-coded whenever the motion beside
// came out finer than the frame before, and those re-coded last were marked again before the
// others were reached. Without that picture at hand, every still block is taken so.
void StillAreas::note_coded(bool key, int qp, std::int64_t pts_us, bool precise, const PlaneView& recon) {
  const bool looked_again = !key && last_qp_ >= 0 && qp < last_qp_ && !precise;
  const bool checked = looked_again && held_all_ && recon.y;
  ready_blocks_ = 0;
  finer_ready_ = 0;
  const int finer = finer_qp();
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (key || !unchanged_[i] || chosen_[i] || coded_qp_[i] == kUncoded) {
      coded_qp_[i] = std::uint8_t(qp);
      if (qp <= still_qp_) reached_[i] = 1;
    } else if (looked_again && qp > coded_qp_[i] && (!checked || altered(i, recon))) {
      coded_qp_[i] = std::uint8_t(qp);
      reached_[i] = 0;
    }
    if (coded_qp_[i] > still_qp_ && pts_us + frame_us_ - changed_at_[i] >= kSettleUs) {
      ++ready_blocks_;
    } else if (coded_qp_[i] > finer && coded_qp_[i] != kUncoded && pts_us + frame_us_ - changed_at_[i] >= kFinerSettleUs) {
      ++finer_ready_;
    }
  }
  last_qp_ = qp;
}

// Deblocking across the edge with a coded neighbour moves a few rows of pixels by a few levels at
// most: a mean of more than 1 over the block's luma, or of more than 1 over its chroma, is more.
bool StillAreas::altered(std::uint32_t i, const PlaneView& recon) const {
  const std::uint32_t columns = (width_ + 15) / 16;
  const std::uint32_t x = (i % columns) * 16, y = (i / columns) * 16;
  const std::uint32_t w = std::min(16u, width_ - x), bottom = std::min(y + 16, height_);
  std::uint32_t luma = 0, chroma = 0;
  for (std::uint32_t r = y; r < bottom; ++r) {
    const std::uint8_t* a = held_y_.data() + r * held_stride_ + x;
    const std::uint8_t* b = recon.y + std::size_t(r) * recon.y_stride + x;
    if (std::memcmp(a, b, w) == 0) continue;
    for (std::uint32_t c = 0; c < w; ++c) luma += std::uint32_t(std::abs(int(a[c]) - int(b[c])));
  }
  for (std::uint32_t r = y / 2; r < (bottom + 1) / 2; ++r) {
    const std::uint8_t* a = held_uv_.data() + r * held_stride_ + x;
    const std::uint8_t* b = recon.uv + std::size_t(r) * recon.uv_stride + x;
    if (std::memcmp(a, b, w) == 0) continue;
    for (std::uint32_t c = 0; c < w; ++c) chroma += std::uint32_t(std::abs(int(a[c]) - int(b[c])));
  }
  return luma > w * (bottom - y) || chroma > w * ((bottom - y + 1) / 2);
}

bool StillAreas::audit_due(std::int64_t pts_us) const {
  return ready_blocks_ == 0 && pts_us - audited_at_ >= kAuditEveryUs;
}

// Whatever the bookkeeping missed (a change the capture's damage report left out, a block libx264
// left off in a way not foreseen here), a still picture converges to the screen: blocks taken to
// be at the still target whose reconstruction is visibly off the picture are marked coarse, so
// they are re-coded as any other.
std::uint32_t StillAreas::audit(std::int64_t pts_us, const capture::PixelBuffer& pic, const PlaneView& recon) {
  audited_at_ = pts_us;
  if (!recon.y) return 0;
  const std::uint32_t columns = (width_ + 15) / 16;
  std::uint32_t off = 0;
  for (std::uint32_t i = 0; i < blocks_; ++i) {
    if (coded_qp_[i] == kUncoded || coded_qp_[i] > still_qp_) continue;
    const std::uint32_t x = (i % columns) * 16, y = (i / columns) * 16;
    const std::uint32_t w = std::min(16u, width_ - x), bottom = std::min(y + 16, height_);
    std::uint32_t sum = 0;
    for (std::uint32_t r = y; r < bottom; ++r) {
      const std::uint8_t* a = pic.y() + std::size_t(r) * pic.stride() + x;
      const std::uint8_t* b = recon.y + std::size_t(r) * recon.y_stride + x;
      for (std::uint32_t c = 0; c < w; ++c) sum += std::uint32_t(std::abs(int(a[c]) - int(b[c])));
    }
    if (sum > kAuditOff * w * (bottom - y)) {
      coded_qp_[i] = FrameQp::kMaxQp;
      reached_[i] = 0;
      ++off;
    }
  }
  if (off == 0) return 0;
  ready_blocks_ += off;
  molvex_core::log::debug(kStillAreasLog, "[encoder] {} 块的重建画面与屏幕不符，重新编码", off);
  return off;
}

// The cost of re-coding is learnt as an average over what was re-coded so far, and new content
// (noise after text) may cost many times that: after more than a few blocks of new content (blocks
// changed after a still while; motion that goes on brings none until it stops) the count starts
// again at a sixteenth of the picture and doubles while frames come out as planned, and it falls
// back to what a frame showed when re-coding cost far more than planned (which the cost learnt from
// it, `after`, then says).
void StillAreas::note_refined(std::uint32_t fresh, std::uint32_t refined, double planned, double after) {
  const std::uint32_t start = std::max<std::uint32_t>(blocks_ / 16, 1);
  if (fresh >= std::max<std::uint32_t>(blocks_ / 64, 1)) refine_cap_ = start;
  if (refined == 0) return;
  if (after > 2.0 * planned) {
    refine_cap_ = std::max<std::uint32_t>(refined / 2, 1);
  } else if (refined * 2 >= refine_cap_) {
    refine_cap_ = std::min(blocks_, std::max(start, refine_cap_ * 2));
  }
}

void StillAreas::forget() {
  std::fill(coded_qp_.begin(), coded_qp_.end(), kUncoded);
  std::fill(reached_.begin(), reached_.end(), std::uint8_t(0));
  last_qp_ = -1;
}

}  // namespace molvex_platform::encoder
