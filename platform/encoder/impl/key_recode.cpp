#include "key_recode.hpp"

#include <algorithm>
#include <cmath>

#include "frame_qp.hpp"

namespace molvex_platform::encoder {

namespace {

// A key frame coming out more than this many times its target is coded again, coarser.
constexpr double kKeyRecodeFactor = 2.0;
// At most this many times.
constexpr int kKeyRecodes = 3;

}  // namespace

KeyRecode::KeyRecode(double target, double allowance)
    : target_(allowance > 0 ? allowance : target), limit_(allowance > 0 ? allowance : kKeyRecodeFactor * target),
      held_(allowance > 0) {}

// A key frame far beyond its target (content unlike any costed before) is coded again, coarser by
// what it overshot: sent as it is it would hold the link and every refinement back for many frames.
// Fine detail does not halve its bits every six steps, and how the picture is cut into slices (one
// per encoder thread) changes the cost too, so a second try may still overshoot. One at the
// quantiser the viewer's picture held may take the allowance and no more; the steps a try takes then
// follow how the bits fell between the tries before (a picture of text halves its bits in 12-18
// steps, not 6).
std::optional<int> KeyRecode::next(int qp, double bits) {
  if (tries_ >= kKeyRecodes || bits <= limit_ || qp >= FrameQp::kMaxQp) return std::nullopt;
  ++tries_;
  double halving = 6.0;
  if (held_) {
    halving = tried_qp_ >= 0 && tried_bits_ > bits
                  ? std::clamp(double(qp - tried_qp_) / std::log2(tried_bits_ / bits), 6.0, 24.0)
                  : 12.0;
  }
  tried_qp_ = qp;
  tried_bits_ = bits;
  return std::min(qp + std::max(1, int(std::ceil(halving * std::log2(bits / target_)))), int(FrameQp::kMaxQp));
}

}  // namespace molvex_platform::encoder
