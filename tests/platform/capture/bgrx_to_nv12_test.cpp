/*
 * Tests the conversion of BGRX pixels into NV12 with BT.709 limited-range values. It compares
 * whole, scaled, banded and rectangle conversions against a reference formula and against each
 * other. One helper fills a picture with a single colour; another varies its colours per pixel so
 * each 2x2 block has its own mean. Pixel checks read output through the PixelBuffer accessors.
 */
#include "platform/capture/bgrx_to_nv12.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/capture/nv12_rows.hpp"

namespace {

using molvex_platform::capture::bgrx_rows_to_nv12_bt709;
using molvex_platform::capture::bgrx_rows_to_nv12_bt709_portable;
using molvex_platform::capture::BgrxToNv12;
using molvex_platform::capture::PixelBuffer;

struct Yuv {
  int y, u, v;
};

// BT.709, limited range, from full-range 8-bit RGB.
Yuv bt709(int r, int g, int b) {
  // Limited-range Y is 16 + 219 * y / 255, so white gives 235 and black gives 16. The chroma
  // divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126).
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {int(std::lround(16 + 219 * y / 255)), int(std::lround(128 + 224 * (b - y) / 1.8556 / 255)),
          int(std::lround(128 + 224 * (r - y) / 1.5748 / 255))};
}

// A BGRX picture of w x h in one colour.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
  // Byte 0 is blue, 1 green, 2 red, 3 unused. For example, 0xFFC020 becomes 20 C0 FF 00.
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
    // The first output size is the source size; the second halves the width and keeps a third of
    // the height.
    auto converter = BgrxToNv12::create(64, 48, w, h, true);
    ASSERT_TRUE(converter);
    EXPECT_FALSE(converter->color_matrix_error());
    for (std::uint32_t rgb : colours) {
      auto bgrx = solid(64, 48, rgb);
      PixelBuffer out(w, h);
      converter->convert(bgrx.data(), 64 * 4, out);
      Yuv want = bt709(int(rgb >> 16), int(rgb >> 8 & 0xFF), int(rgb & 0xFF));
      SCOPED_TRACE(::testing::Message() << std::hex << rgb << std::dec << " to " << w << "x" << h);
      // For a solid colour, the centre sample must be within one step of the formula.
      EXPECT_NEAR(out.y_at(w / 2, h / 2), want.y, 1);
      EXPECT_NEAR(out.u_at(w / 2, h / 2), want.u, 1);
      EXPECT_NEAR(out.v_at(w / 2, h / 2), want.v, 1);
    }
  }
}

// A BGRX picture of w x h whose colours change across and down (and pseudo-random noise), so
// that neighbouring pixels differ and every 2x2 block has its own mean.
std::vector<std::uint8_t> varied(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4);
  std::uint32_t noise = seed;
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The same seed always gives the same noise, and only its top byte is used, as red.
      noise = noise * 1103515245u + 12345u;
      std::uint8_t* p = &bgrx[(std::size_t(row) * w + x) * 4];
      // Blue ramps from 0 to 255 across the row and green from 0 to 255 down the picture; max
      // keeps a width or height of 1 from dividing by zero.
      p[0] = std::uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = std::uint8_t(row * 255 / std::max(1u, h - 1));
      p[2] = std::uint8_t(noise >> 24);
      p[3] = 0xEE;  // the unused byte must not matter
    }
  }
  return bgrx;
}

// Unscaled: every Y is its pixel's BT.709 value and every chroma pair that of its 2x2 block's mean,
// within one step, whatever the width (SIMD blocks and the tail); the sizes are those a monitor has.
TEST(BgrxToNv12, UnscaledEveryPixelRightForATableOfSizes) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2},   {6, 4},    {30, 2},   {32, 2},
                                                           {34, 6},  {62, 10},  {64, 48},  {66, 8},
                                                           {98, 14}, {1922, 4}, {1920, 8}, {3840, 2}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto converter = BgrxToNv12::create(w, h, w, h, true);
    ASSERT_TRUE(converter);
    // A converter whose output equals its source accepts rectangles and bands.
    EXPECT_TRUE(converter->converts_parts());
    auto bgrx = varied(w, h, w * 7 + h);
    PixelBuffer out(w, h);
    converter->convert(bgrx.data(), int(w * 4), out);
    int bad = 0;
    for (std::uint32_t row = 0; row < h; ++row) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = &bgrx[(std::size_t(row) * w + x) * 4];
        if (std::abs(out.y_at(x, row) - bt709(p[2], p[1], p[0]).y) > 1) ++bad;
        // Chroma is checked once per 2x2 block, at its even top-left corner.
        if (row % 2 || x % 2) continue;
        double r = 0, g = 0, b = 0;
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::uint32_t dx = 0; dx < 2; ++dx) {
            const std::uint8_t* q = &bgrx[(std::size_t(row + dy) * w + x + dx) * 4];
            // Accumulates the mean of the block's four pixels in double, so the reference is not
            // rounded before the formula.
            r += q[2] / 4.0, g += q[1] / 4.0, b += q[0] / 4.0;
          }
        }
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        if (std::abs(out.u_at(x, row) - (128 + 224 * (b - y) / 1.8556 / 255)) > 1) ++bad;
        if (std::abs(out.v_at(x, row) - (128 + 224 * (r - y) / 1.5748 / 255)) > 1) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

// The SIMD rows give the same bytes as the portable ones, and a band touches its own rows only.
TEST(BgrxToNv12, RowBandsMatchThePortableRowsAndLeaveOtherRowsAlone) {
  for (std::uint32_t w : {2u, 30u, 32u, 34u, 64u, 96u, 126u, 1922u}) {
    const std::uint32_t h = 12;
    SCOPED_TRACE(w);
    auto bgrx = varied(w, h, w);
    PixelBuffer simd(w, h), portable(w, h);
    // The fill covers stride * h * 3 / 2 bytes from y(), both planes as one span, so any stray
    // write outside the band shows up.
    std::fill(simd.y(), simd.y() + simd.stride() * h * 3 / 2, std::uint8_t(0x5A));
    std::fill(portable.y(), portable.y() + portable.stride() * h * 3 / 2, std::uint8_t(0x5A));
    // The band covers rows 4 to 7: rows 3 and 8 keep the fill byte and row 4 changes, in luma and
    // in chroma.
    bgrx_rows_to_nv12_bt709(bgrx.data(), w * 4, w, 4, 8, simd.y(), simd.uv(), simd.stride());
    bgrx_rows_to_nv12_bt709_portable(bgrx.data(), w * 4, w, 4, 8, portable.y(), portable.uv(), portable.stride());
    EXPECT_TRUE(std::equal(simd.y(), simd.y() + simd.stride() * h * 3 / 2, portable.y()));
    // Checking the last column catches tail writes that stray outside the band.
    for (std::uint32_t row : {0u, 3u, 8u, 11u}) EXPECT_EQ(simd.y_at(w - 1, row), 0x5A) << row;
    for (std::uint32_t row : {0u, 2u, 8u, 10u}) EXPECT_EQ(simd.u_at(0, row), 0x5A) << row;
    EXPECT_NE(simd.y_at(0, 4), 0x5A);
  }
}

// A rectangle converted alone, from its own packed pixels, gives the whole conversion's bytes there
// and touches nothing else; a rectangle with odd edges is refused.
TEST(BgrxToNv12, RectanglesMatchTheWholeConversionAndLeaveTheRestAlone) {
  using molvex_platform::capture::PixelRect;
  const std::uint32_t w = 80, h = 20;
  auto bgrx = varied(w, h, 3);
  auto converter = BgrxToNv12::create(w, h, w, h, true);
  ASSERT_TRUE(converter && converter->converts_parts());
  PixelBuffer whole(w, h);
  converter->convert(bgrx.data(), int(w * 4), whole);
  // The rectangles are an inner block, the whole picture, the bottom-right 2x2 corner, and a
  // column two pixels wide down to the bottom.
  for (const PixelRect r : {PixelRect{6, 2, 40, 4}, PixelRect{0, 0, 80, 20}, PixelRect{78, 18, 2, 2},
                            PixelRect{34, 10, 2, 10}}) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
    std::vector<std::uint8_t> packed;
    // The rectangle's rows are copied into a packed buffer whose stride is the rectangle's width *
    // 4.
    for (std::uint32_t row = r.y; row < r.bottom(); ++row) {
      const auto* from = bgrx.data() + (std::size_t(row) * w + r.x) * 4;
      packed.insert(packed.end(), from, from + std::size_t(r.width) * 4);
    }
    PixelBuffer part(w, h);
    std::fill(part.y(), part.y() + part.stride() * h * 3 / 2, std::uint8_t(0));
    converter->convert_rect(packed.data(), int(r.width * 4), r, part);
    int bad = 0;
    for (std::uint32_t row = 0; row < h; ++row) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool inside = x >= r.x && x < r.right() && row >= r.y && row < r.bottom();
        // Inside, every sample must equal the whole conversion. Outside, Y and U must still be
        // zero.
        bad += inside ? part.y_at(x, row) != whole.y_at(x, row) || part.u_at(x, row) != whole.u_at(x, row) ||
                            part.v_at(x, row) != whole.v_at(x, row)
                      : part.y_at(x, row) != 0 || part.u_at(x, row) != 0;
      }
    }
    EXPECT_EQ(bad, 0);
  }
  PixelBuffer odd(w, h);
  std::fill(odd.y(), odd.y() + odd.stride() * h * 3 / 2, std::uint8_t(0));
  // x = 3 is odd, so the rectangle is refused and nothing is written.
  converter->convert_rect(bgrx.data(), int(w * 4), {3, 2, 8, 4}, odd);
  EXPECT_TRUE(std::all_of(odd.y(), odd.y() + odd.stride() * h * 3 / 2, [](std::uint8_t b) { return b == 0; }));
}

// Sizes a converter must scale (odd sources among them) keep their colours.
TEST(BgrxToNv12, ScaledAndOddSourcesKeepTheirColours) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // Odd sources one pixel larger than their output, plus one halving case.
  const Case cases[] = {{33, 17, 32, 16}, {1281, 721, 1280, 720}, {65, 49, 64, 48}, {100, 60, 50, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    auto converter = BgrxToNv12::create(c.sw, c.sh, c.dw, c.dh, true);
    ASSERT_TRUE(converter);
    // A converter that scales does not accept rectangles or bands.
    EXPECT_FALSE(converter->converts_parts());
    for (std::uint32_t rgb : {0xFFC020u, 0x123456u, 0xFFFFFFu}) {
      auto bgrx = solid(c.sw, c.sh, rgb);
      PixelBuffer out(c.dw, c.dh);
      converter->convert(bgrx.data(), int(c.sw * 4), out);
      Yuv want = bt709(int(rgb >> 16), int(rgb >> 8 & 0xFF), int(rgb & 0xFF));
      // The corners catch edge sampling past an odd source's last row or column; the centre checks
      // the interior.
      for (auto [x, y] : {std::pair{0u, 0u}, {c.dw - 1, c.dh - 1}, {c.dw / 2, c.dh / 2}}) {
        EXPECT_NEAR(out.y_at(x, y), want.y, 1);
        EXPECT_NEAR(out.u_at(x, y), want.u, 1);
        EXPECT_NEAR(out.v_at(x, y), want.v, 1);
      }
    }
  }
}

}  // namespace
