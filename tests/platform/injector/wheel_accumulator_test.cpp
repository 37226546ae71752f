#include "platform/injector/wheel_accumulator.hpp"

#include <gtest/gtest.h>


namespace molvex_platform::injector {
namespace {

TEST(WheelAccumulatorTest, TurnsPixelsIntoWholeClicks) {
  struct Step {
    std::int64_t pixels;
    std::int64_t clicks;
    std::int64_t remainder;
  };
  // One sequence through a single accumulator; each step depends on the remainder before it.
  const Step steps[] = {
      {48, 1, 0},     // one notch of the viewer page
      {20, 0, 20},    // a trackpad's small deltas add up
      {20, 0, 40},
      {20, 1, 12},
      {-5, 0, -5},    // turning back drops the 12 left over, so the reverse acts at once
      {-43, -1, 0},
      {-100, -2, -4},
      {0, 0, -4},
      {2147483647, 44739242, 31},  // the largest delta the injector passes on
      {-2147483647, -44739242, -31},
  };
  WheelAccumulator acc;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pixels);
    EXPECT_EQ(acc.add(s.pixels), s.clicks);
    EXPECT_EQ(acc.remainder(), s.remainder);
  }
}

}  // namespace
}  // namespace molvex_platform::injector
