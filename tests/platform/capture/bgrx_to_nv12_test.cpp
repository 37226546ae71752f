#include "platform/capture/bgrx_to_nv12.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using molvex_platform::capture::BgrxToNv12;
using molvex_platform::capture::PixelBuffer;

struct Yuv {
  int y, u, v;
};

// BT.709, limited range, from full-range 8-bit RGB.
Yuv bt709(int r, int g, int b) {
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {int(std::lround(16 + 219 * y / 255)), int(std::lround(128 + 224 * (b - y) / 1.8556 / 255)),
          int(std::lround(128 + 224 * (r - y) / 1.5748 / 255))};
}

// A BGRX picture of w x h in one colour.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
  std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = std::uint8_t(rgb & 0xFF);
    bgrx[i + 1] = std::uint8_t(rgb >> 8 & 0xFF);
    bgrx[i + 2] = std::uint8_t(rgb >> 16 & 0xFF);
    bgrx[i + 3] = 0;
  }
  return bgrx;
}

TEST(BgrxToNv12, Bt709LimitedRangeScaledAndUnscaled) {
  const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080, 0xFFC020, 0x123456};
  const std::pair<std::uint32_t, std::uint32_t> outputs[] = {{64, 48}, {32, 16}};
  for (auto [w, h] : outputs) {
    auto converter = BgrxToNv12::create(64, 48, w, h, true);
    ASSERT_TRUE(converter);
    EXPECT_FALSE(converter->color_matrix_error());
    for (std::uint32_t rgb : colours) {
      auto bgrx = solid(64, 48, rgb);
      PixelBuffer out(w, h);
      converter->convert(bgrx.data(), 64 * 4, out);
      Yuv want = bt709(int(rgb >> 16), int(rgb >> 8 & 0xFF), int(rgb & 0xFF));
      SCOPED_TRACE(::testing::Message() << std::hex << rgb << std::dec << " to " << w << "x" << h);
      EXPECT_NEAR(out.y_at(w / 2, h / 2), want.y, 1);
      EXPECT_NEAR(out.u_at(w / 2, h / 2), want.u, 1);
      EXPECT_NEAR(out.v_at(w / 2, h / 2), want.v, 1);
    }
  }
}

}  // namespace
