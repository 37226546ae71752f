#include "media/capture_size.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FitCaptureSize, Table) {
  struct Case {
    std::uint32_t w, h, max, want_w, want_h;
  };
  const Case cases[] = {
      {2880, 1800, 1920, 1920, 1200},
      {2880, 1800, 1280, 1280, 800},
      {2880, 1800, 0, 2880, 1800},
      {1280, 720, 1920, 1280, 720},  // below the limit: not scaled
      {1280, 720, 1280, 1280, 720},  // at the limit: not scaled
      {1366, 768, 0, 1366, 768},
      {3, 3, 0, 2, 2},               // odd sizes round down to even
      {1, 1, 0, 2, 2},               // and never below 2
      {1000, 20, 500, 500, 16},      // a scaled height is at least 16
      {200, 80, 100, 100, 48},       // 40 / 16 = 2.5 rounds half away from zero, to 3
      {1921, 1081, 1920, 1920, 1088},
      {3841, 1, 1921, 1920, 16},     // odd limit: width even after scaling
  };
  for (const auto& c : cases) {
    auto [w, h] = molvex_media::fit_capture_size(c.w, c.h, c.max);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " max " << c.max;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " max " << c.max;
    if (c.max != 0 && c.w > c.max) {
      EXPECT_EQ(h % 16, 0u);
    }
  }
}

}  // namespace
