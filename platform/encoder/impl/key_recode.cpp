#include "key_recode.hpp"

#include <algorithm>
#include <cmath>

#include "frame_qp.hpp"

namespace molvex_platform::encoder {

namespace {

// The first key frame coming out more than this many times its target is coded again, coarser by
// what it overshot (a halving of its bits every six steps), at most kAimedRecodes times.
constexpr double kAimedFactor = 2.0;
constexpr int kAimedRecodes = 3;
// A key frame within its allowance: tried at most this many quantisers.
constexpr int kWithinTries = 4;
// Each try aims a little under the allowance, as the bits do not follow the quantiser exactly; a
// step finer than one that fitted is not tried where it would come out this much over.
constexpr double kAim = 0.92;
constexpr double kClearlyOver = 1.05;
// How many steps coarser halve a key frame's bits, before two tries have shown it: text halves its
// bits in 16-20 steps between quantisers 20 and 40 (a 1080p page: 711 kB at 21, 332 kB at 38),
// video-like grain in 6-8.
constexpr double kHalvingGuess = 12.0;

}  // namespace

KeyRecode::KeyRecode(double target, double limit, int floor, bool search)
    : target_(target), limit_(limit), floor_(floor), search_(search) {}

KeyRecode KeyRecode::within(double allowance, int floor) { return KeyRecode(allowance, allowance, floor, true); }

KeyRecode KeyRecode::aimed_at(double target) { return KeyRecode(target, kAimedFactor * target, FrameQp::kMinQp, false); }

std::optional<int> KeyRecode::next(int qp, double bits) {
  if (final_) return std::nullopt;
  if (!search_) {
    // Content unlike any costed before: coded again coarser while far beyond its target, sent
    // as it is it would hold the link and every refinement back for many frames.
    if (tries_ >= kAimedRecodes || bits <= limit_ || qp >= FrameQp::kMaxQp) return std::nullopt;
    ++tries_;
    return std::min(qp + std::max(1, int(std::ceil(6.0 * std::log2(bits / target_)))), int(FrameQp::kMaxQp));
  }
  ++tries_;
  const bool fits = bits <= limit_;
  if (fits && (!fit_ || qp < fit_->first)) fit_ = {qp, bits};
  if (!fits && (!over_ || qp > over_->first)) over_ = {qp, bits};
  const auto before = std::exchange(last_, std::pair{qp, bits});
  // The finest try that fitted goes out: this one, or the same again.
  auto finish = [&]() -> std::optional<int> {
    if (!fit_) {
      // None fitted: the coarsest there is, unless this was it.
      if (qp >= FrameQp::kMaxQp) return std::nullopt;
      final_ = true;
      return int(FrameQp::kMaxQp);
    }
    if (fit_->first == qp) return std::nullopt;
    final_ = true;
    return fit_->first;
  };
  // How many steps coarser halve the bits: from the two tries that bracket the allowance, or the
  // last two.
  std::optional<std::pair<std::pair<int, double>, std::pair<int, double>>> pair;
  if (fit_ && over_) {
    pair = {*over_, *fit_};
  } else if (before && before->first != qp) {
    pair = before->first < qp ? std::pair{*before, *last_} : std::pair{*last_, *before};
  }
  double halving = kHalvingGuess;
  if (pair && pair->first.second > pair->second.second) {
    halving = std::clamp(double(pair->second.first - pair->first.first) / std::log2(pair->first.second / pair->second.second),
                         4.0, 30.0);
  }
  // Done with a try that fits where one step finer would not: at the floor, right above a try that
  // did not fit, or clearly so by how the bits fall (near the allowance, the next step is tried).
  if (fit_ && (fit_->first <= floor_ || (over_ && over_->first >= fit_->first - 1) ||
               fit_->second * std::exp2(1.0 / halving) > kClearlyOver * limit_)) {
    return finish();
  }
  if (!fits && qp >= FrameQp::kMaxQp) return std::nullopt;
  if (tries_ >= kWithinTries) return finish();
  const std::pair<int, double> from = fits ? *fit_ : *over_;
  const int lowest = over_ ? over_->first + 1 : floor_;
  const int highest = fit_ ? fit_->first - 1 : int(FrameQp::kMaxQp);
  if (lowest > highest) return finish();
  int aim = from.first + int(std::ceil(halving * std::log2(from.second / (kAim * limit_))));
  aim = std::clamp(aim, lowest, highest);
  return aim;
}

}  // namespace molvex_platform::encoder
