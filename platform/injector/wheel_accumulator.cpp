#include "platform/injector/wheel_accumulator.hpp"

namespace molvex_platform::injector {

std::int64_t WheelAccumulator::add(std::int64_t pixels) {
  if ((pixels > 0 && remainder_ < 0) || (pixels < 0 && remainder_ > 0)) remainder_ = 0;
  remainder_ += pixels;  // |pixels| <= 2^31 and |remainder_| < 48: no overflow
  std::int64_t clicks = remainder_ / kPixelsPerWheelClick;  // truncates toward zero
  remainder_ -= clicks * kPixelsPerWheelClick;
  return clicks;
}

}  // namespace molvex_platform::injector
