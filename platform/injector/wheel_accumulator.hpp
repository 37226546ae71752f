#pragma once
// X11 has no pixel wheel: each wheel "click" is a press and release of buttons 4 to 7. The
// accumulator turns pixel deltas into whole clicks and keeps the remainder for the next event.
#include <cstdint>

namespace molvex_platform::injector {

// The viewer page counts a wheel line as 16 px and a notch as three lines; X11 applications scroll
// about three lines per click, so one notch gives one click.
inline constexpr std::int64_t kPixelsPerWheelClick = 48;

class WheelAccumulator {
 public:
  // Adds a pixel delta (either sign) and returns the whole clicks it completes, same sign as the
  // total. A delta against the kept remainder drops that remainder first, so turning the wheel
  // back acts at once.
  std::int64_t add(std::int64_t pixels);
  std::int64_t remainder() const { return remainder_; }

 private:
  std::int64_t remainder_ = 0;
};

}  // namespace molvex_platform::injector
