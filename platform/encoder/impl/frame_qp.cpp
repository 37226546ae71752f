#include "frame_qp.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace molvex_platform::encoder {

namespace {

// Starting guesses of what a changed 16x16 block costs, in bits at quantiser 0 (a block's bits
// halve for every 6 steps of quantiser): about 200 bits a block of a screen at 26 in a key frame,
// 60 in a frame predicted from the one before. The first frames of each kind replace them.
constexpr double kKeyCostGuess = 200.0 * 20.16, kDeltaCostGuess = 60.0 * 20.16;
// Re-coding a still block of text at a fine quantiser: about 400 bits at 24. Guessed high, so the
// first re-coding frame does not overshoot before the real cost is known.
constexpr double kRefineCostGuess = 400.0 * 16.0;
// Re-coding a block already at the still target 8 steps finer costs about half of what re-coding
// it to the target cost at that quantiser (a 1080p page of dense text from 21 to 14: 172 kB; from
// 38 to 14: 505 kB): guessed at what that would cost, as above.
constexpr double kFinerShareGuess = 1.0;
// A block of new content (a window of text opening) where nothing changed for a while: about 385
// bits at 38, the cost of dense small text; its reference is unlike it, so libx264 codes it as
// if alone. Guessed from such text, as a frame aimed at a share of the limit must not overshoot.
constexpr double kFreshCostGuess = 385.0 * 80.6;
// A frame worth more than its share takes at most this long's worth of the target rate: paced just
// above the rate it is out within this time, and the frames queued behind it are not so late that
// a viewer skips them and asks for a key frame (which a larger one, at the limit, made it do again
// and again on a busy machine).
constexpr double kBurstSeconds = 0.3;
// A key frame may take this long to send at the target rate: it comes after a request or a loss,
// when the viewer waits for it.
constexpr double kKeyFrameSeconds = 0.1;
// What a frame's bytes come to on the wire, headers and all, against what the encoder counts.
constexpr double kPacketOverhead = 1.05;
// The quantiser falls by at most this much a frame, so one cheap frame (a cursor blink) does not
// set the next large change's quality far beyond what the rate allows.
constexpr int kMaxQpFall = 4;
constexpr std::int64_t kFallMemoryUs = 1'000'000;

double cost_of(double bits, int qp, std::uint32_t changed) {
  return bits * std::exp2(double(qp) / 6.0) / double(std::max<std::uint32_t>(changed, 1));
}

}  // namespace

void FrameQp::set_rate(const FrameQpRate& rate) {
  rate_ = rate;
  rate_.bits_per_second = std::max(rate.bits_per_second, 1000.0);
  rate_.fps = std::max(rate.fps, 1.0);
  rate_.limit_seconds = rate.limit_seconds > 0 ? rate.limit_seconds : 1.0;
}

double FrameQp::per_frame_bits() const { return rate_.bits_per_second / rate_.fps; }

// What the limit leaves above the target rate: a frame beyond it breaks the limit. The limit holds
// on the wire, where every packet of at most 1200 bytes carries about 50 more (its SRTP tag, header
// extension, UDP and IP headers) than the frame's bytes counted here: it leaves them their share.
double FrameQp::room_bits() const {
  return std::max(rate_.limit_bits / kPacketOverhead - rate_.bits_per_second * rate_.limit_seconds, 2.0 * per_frame_bits());
}

double FrameQp::room_left(std::int64_t at_us) const { return room_bits() - level_at(at_us); }

std::int64_t FrameQp::drained_from(std::int64_t at_us) const { return level_falls_to(at_us, 0); }

// The bucket drains at the rate; but what it holds was sent within the limit's window, or it no
// longer bears on the limit: after the rate fell to a tenth, the bits of a frame sent at the old
// rate would otherwise hold the frames after it back for ten times the window.
double FrameQp::level_at(std::int64_t at_us) const {
  if (!timed_) return level_;
  const double seconds = double(std::max<std::int64_t>(at_us - level_us_, 0)) / 1e6;
  const double drained = std::max(level_ - seconds * rate_.bits_per_second, 0.0);
  return std::min(drained, window_bits(at_us));
}

double FrameQp::window_bits(std::int64_t at_us) const {
  const auto window = std::int64_t(rate_.limit_seconds * 1e6);
  double bits = 0;
  for (const auto& [sent_us, sent_bits] : recent_) bits += sent_us > at_us - window ? sent_bits : 0;
  return bits;
}

std::int64_t FrameQp::level_falls_to(std::int64_t at_us, double bits) const {
  if (level_at(at_us) <= bits) return at_us;
  const double over = level_at(at_us) - bits;
  std::int64_t from = at_us + std::int64_t(std::ceil(over / rate_.bits_per_second * 1e6));
  // Sooner where frames leave the window first.
  const auto window = std::int64_t(rate_.limit_seconds * 1e6);
  for (const auto& [sent_us, sent_bits] : recent_) {
    const std::int64_t out = sent_us + window;
    if (out > at_us && out < from && level_at(out) <= bits) from = out;
  }
  return from;
}

int FrameQp::choose(std::int64_t at_us, bool key, std::uint32_t changed, std::uint32_t blocks) const {
  if (key) changed = blocks;
  changed = std::max<std::uint32_t>(changed, 1);
  const double per_frame = per_frame_bits();
  const double level = level_at(at_us);
  const double room = room_bits() - level;
  double target = 0;
  if (key) {
    target = key_target_bits(at_us);
  } else {
    // Aims the bucket at two frames' worth after this frame (about one after the next drain):
    // a frame after a pause may take more, frames after a costly one take less.
    target = std::clamp(2.0 * per_frame - level, per_frame / 4.0, std::max(room, per_frame / 4.0));
  }
  // A key frame is costed at least as the last changed blocks were: after costly content (noise,
  // video) the cost learnt on a key frame of a quiet screen would give one many times its target.
  const double cost = key ? std::max(key_cost_ > 0 ? key_cost_ : kKeyCostGuess, delta_cost_)
                          : (delta_cost_ > 0 ? delta_cost_ : kDeltaCostGuess);
  int qp = int(std::ceil(6.0 * std::log2(double(changed) * cost / target)));
  // Once the bucket has drained since (a second at most), the last change says nothing of this one.
  if (!key && last_delta_qp_ > 0 && (level > 0 || at_us - last_delta_us_ < kFallMemoryUs)) {
    qp = std::max(qp, last_delta_qp_ - kMaxQpFall);
  }
  return std::clamp(qp, kMinQp, kMaxQp);
}

bool FrameQp::over_limit(std::int64_t at_us) const { return level_at(at_us) > room_bits(); }

std::int64_t FrameQp::within_limit_from(std::int64_t at_us) const { return level_falls_to(at_us, room_bits()); }

double FrameQp::key_target_bits(std::int64_t at_us) const {
  const double per_frame = per_frame_bits();
  const double target = std::max(rate_.bits_per_second * kKeyFrameSeconds, 4.0 * per_frame);
  return std::min(target, std::max(room_bits() - level_at(at_us), per_frame));
}

double FrameQp::burst_bits(std::int64_t at_us) const {
  const double room = room_bits() - level_at(at_us) - 2.0 * per_frame_bits();
  return std::clamp(room, 0.0, rate_.bits_per_second * kBurstSeconds);
}

int FrameQp::fresh_qp(double bits, std::uint32_t fresh, std::uint32_t changed) const {
  if (bits <= 0) return kMaxQp;
  const double fresh_cost = fresh_cost_ > 0 ? fresh_cost_ : kFreshCostGuess;
  const double delta = delta_cost_ > 0 ? delta_cost_ : kDeltaCostGuess;
  const double at_zero = double(fresh) * fresh_cost + double(changed - std::min(fresh, changed)) * delta;
  return std::clamp(int(std::ceil(6.0 * std::log2(std::max(at_zero, 1.0) / bits))), kMinQp, kMaxQp);
}

// Re-coding's share of a still frame when the bucket holds `level` bits.
double FrameQp::refine_allowance(double level) const {
  // Up to half what the limit leaves above the target rate may go to re-coding, at most two frames'
  // worth a frame: a screen settles sooner, a frame never holds the next one back for long, and
  // motion after it finds the bucket at most half full.
  const double per_frame = per_frame_bits();
  double allowed = std::min(std::max(per_frame, room_bits() / 2) - level, 2.0 * per_frame);
  // While the bucket drains from a costly frame, half a frame's worth still goes to re-coding as
  // long as the limit holds: a screen settling then sharpens at half the rate rather than only
  // after the drain.
  if (level + per_frame / 2 <= room_bits()) allowed = std::max(allowed, per_frame / 2);
  return allowed;
}

double FrameQp::spare_bits(std::int64_t at_us, bool key, int qp, std::uint32_t changed) const {
  if (key) return 0;
  const double delta = delta_cost_ > 0 ? delta_cost_ : kDeltaCostGuess;
  const double motion = double(changed) * delta * std::exp2(-double(qp) / 6.0);
  return std::max(refine_allowance(level_at(at_us)) - motion, 0.0);
}

std::optional<std::int64_t> FrameQp::spare_from(std::int64_t at_us, double bits) const {
  const double per_frame = per_frame_bits(), room = room_bits();
  // The highest level at which a still frame may spend `bits` (see refine_allowance).
  double highest = -1;
  if (bits <= 2.0 * per_frame) highest = std::max(per_frame, room / 2) - bits;
  if (bits <= per_frame / 2) highest = std::max(highest, room - per_frame / 2);
  if (highest < 0) return std::nullopt;
  return level_falls_to(at_us, highest);
}

double FrameQp::refine_bits(int qp) const {
  return (refine_cost_ > 0 ? refine_cost_ : kRefineCostGuess) * std::exp2(-double(qp) / 6.0);
}

double FrameQp::change_bits(int qp, std::uint32_t changed) const {
  const double delta = (delta_cost_ > 0 ? delta_cost_ : kDeltaCostGuess) * std::exp2(-double(qp) / 6.0);
  return double(changed) * std::max(delta, refine_bits(qp));
}

void FrameQp::add(std::int64_t at_us, double bits) {
  level_ = level_at(at_us) + bits;
  if (!timed_ || at_us > level_us_) level_us_ = at_us;
  timed_ = true;
  const auto window = std::int64_t(rate_.limit_seconds * 1e6);
  while (!recent_.empty() && recent_.front().first <= at_us - window) recent_.pop_front();
  recent_.emplace_back(at_us, bits);
}

void FrameQp::encoded_finer(std::int64_t at_us, int qp, std::size_t bytes, std::uint32_t refined) {
  const double bits = double(bytes) * 8.0;
  add(at_us, bits);
  if (refined < 4) return;  // mostly headers
  // Learnt as a share of what re-coding the same content to the target costs, so content unlike the
  // last (noise after text) is costed by what its own re-coding to the target showed.
  const double share = std::clamp(cost_of(bits, qp, refined) / (refine_cost_ > 0 ? refine_cost_ : kRefineCostGuess), 0.05, 2.0);
  finer_share_ = finer_share_ > 0 && share < 2.0 * finer_share_ ? 0.5 * finer_share_ + 0.5 * share : share;
}

double FrameQp::finer_bits(int qp) const { return (finer_share_ > 0 ? finer_share_ : kFinerShareGuess) * refine_bits(qp); }

void FrameQp::encoded(std::int64_t at_us, bool key, int qp, std::size_t bytes, std::uint32_t changed,
                      std::uint32_t blocks, std::uint32_t refined, int refine_qp, std::uint32_t fresh) {
  double bits = double(bytes) * 8.0;
  add(at_us, bits);
  if (key) {
    changed = blocks;
    refined = 0;
  }
  if (refined > 0) {
    // The frame's bits shared by what each part is expected to cost; a part that is most of the
    // frame teaches its own cost.
    const double motion = double(changed) * (delta_cost_ > 0 ? delta_cost_ : kDeltaCostGuess) * std::exp2(-double(qp) / 6.0);
    const double refining = double(refined) * refine_bits(refine_qp);
    if (refined >= 4 && refining >= 2.0 * motion) {
      const double cost = cost_of(std::max(bits - motion, bits / 2), refine_qp, refined);
      // Content costing far more than what was re-coded before (noise after text) is learnt at once.
      refine_cost_ = refine_cost_ > 0 && cost < 2.0 * refine_cost_ ? 0.5 * refine_cost_ + 0.5 * cost : cost;
    }
    if (motion < 2.0 * refining) return;
    bits = std::max(bits - refining, bits / 2);
  }
  // A frame with hardly a block changed is mostly headers: it says little about a block's cost.
  if (changed == 0 || changed < blocks / 64) return;
  // Mostly new content: what such content costs, learnt apart (it costs more than what moves).
  if (!key && fresh * 2 >= changed) {
    const double cost = cost_of(bits, qp, changed);
    fresh_cost_ = fresh_cost_ > 0 ? 0.5 * fresh_cost_ + 0.5 * cost : cost;
  }
  if (!key) {
    last_delta_qp_ = qp;
    last_delta_us_ = at_us;
  }
  double& known = key ? key_cost_ : delta_cost_;
  const double cost = cost_of(bits, qp, changed);
  known = known > 0 ? 0.5 * known + 0.5 * cost : cost;
}

}  // namespace molvex_platform::encoder
