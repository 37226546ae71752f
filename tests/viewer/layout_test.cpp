/*
 * Checks the path from page coordinates to drawn pixels. make_layout clamps the doubles it is
 * given into a float Layout or refuses them. scale_layout multiplies by the device pixel ratio to
 * get drawable pixels. fit_viewport then places the decoded frame as pixel-exact, scaled or
 * nothing, clipping the texture rectangle with it. The colour test compares the YUV-to-RGB
 * matrices with the BT.601 and BT.709 tables.
 */
#include "viewer/layout.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "viewer/colour_matrix.hpp"

namespace molvex_viewer {
namespace {

// Sets the fields directly, bypassing make_layout's clamping, so scale_layout sees exactly these
// values.
Layout page(float x, float y, float w, float h, float vw, float vh, float dpr, bool original = false) {
  Layout l;
  l.x = x; l.y = y; l.w = w; l.h = h; l.vw = vw; l.vh = vh; l.dpr = dpr; l.original = original;
  return l;
}

// The drawable size is vw or vh times dpr, rounded half away from zero and capped at 16384. For
// example, 10000 × 2 = 20000 becomes 16384, and 2.25 × 2 = 4.5 becomes 5.
TEST(ScaleLayout, DrawableSizeRoundsAndClamps) {
  struct Case { float vw, vh, dpr; std::uint32_t w, h; } cases[] = {
      {1280, 720, 2, 2560, 1440},
      {10000, 720, 2, 16384, 1440},  // above 16384
      {1, 1, 0.5f, 1, 1},            // 0.5 rounds to 1 (half away from zero)
      {2.25f, 3, 2, 5, 6},           // 4.5 rounds up
  };
  for (const auto& c : cases) {
    ScaledLayout s = scale_layout(page(0, 0, 10, 10, c.vw, c.vh, c.dpr));
    EXPECT_EQ(s.drawable_width, c.w) << c.vw << "x" << c.dpr;
    EXPECT_EQ(s.drawable_height, c.h) << c.vh << "x" << c.dpr;
  }
}

TEST(MakeLayout, ClampsAndRefusesWhatIsNotFiniteAsFloat) {
  // w of −5 clamps to 0, vw of 0 to 1, vh of 40000 to 32768 and dpr of 0.3 to 0.5, while the
  // negative x is kept as it is.
  auto l = make_layout(-20, 5, -5, 10, 0, 40000, 0.3, true, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->x, -20);
  EXPECT_EQ(l->w, 0);
  EXPECT_EQ(l->vw, 1);
  EXPECT_EQ(l->vh, 32768);
  EXPECT_FLOAT_EQ(l->dpr, 0.5f);
  // Finite doubles that overflow a float: refused, never stored as infinity.
  EXPECT_FALSE(make_layout(1e300, 0, 10, 10, 100, 100, 1, true, false));
  EXPECT_FALSE(make_layout(0, 0, 10, -1e39, 100, 100, 1, true, false));
  EXPECT_FALSE(make_layout(0, 0, 10, 10, std::nan(""), 100, 1, true, false));
  // A dpr that is not finite as a float falls back to 1.
  auto d = make_layout(0, 0, 10, 10, 100, 100, 1e300, true, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dpr, 1);
  // Huge but finite coordinates are bounded, so x times dpr stays finite.
  auto big = make_layout(3e38, -3e38, 3e38, 3e38, 100, 100, 8, true, false);
  ASSERT_TRUE(big);
  ScaledLayout s = scale_layout(*big);
  EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.w) && std::isfinite(s.h));
}

TEST(FitViewport, Cases) {
  ScaledLayout base;
  base.drawable_width = 1921;
  base.drawable_height = 1080;
  base.x = 0; base.y = 0; base.w = 1921; base.h = 1080;
  base.original = true;

  // The drawable is 1921 wide and the frame 1920, so the frame can be shown at its own size.
  // Narrowing the rectangle to 1918 forces scaling.
  Viewport exact = fit_viewport(base, 1920, 1080);
  EXPECT_EQ(exact.state, FitState::pixel_exact);
  EXPECT_EQ(exact.width, 1920);
  EXPECT_EQ(exact.height, 1080);
  EXPECT_EQ(exact.x, std::round(exact.x));  // whole pixels

  ScaledLayout narrow = base;
  narrow.w = 1918;
  EXPECT_EQ(fit_viewport(narrow, 1920, 1080).state, FitState::scaled);

  // Partly outside the drawable: clipped, the texture rectangle shrinks with it.
  ScaledLayout clip = base;
  clip.original = false;
  // A 1920-wide rectangle starting at −960 in a 1920-wide drawable shows only 0 to 960. So the
  // viewport is 960 wide and samples the texture from u = 0.5 over a width of 0.5.
  clip.x = -960; clip.w = 1920; clip.h = 1080;
  clip.drawable_width = 1920;
  Viewport c = fit_viewport(clip, 1920, 1080);
  EXPECT_EQ(c.state, FitState::scaled);
  EXPECT_DOUBLE_EQ(c.x, 0);
  EXPECT_DOUBLE_EQ(c.width, 960);
  EXPECT_DOUBLE_EQ(c.u, 0.5);
  EXPECT_DOUBLE_EQ(c.u_extent, 0.5);

  ScaledLayout outside = clip;
  outside.x = 5000;
  EXPECT_EQ(fit_viewport(outside, 1920, 1080).state, FitState::nothing);

  ScaledLayout hidden = base;
  hidden.visible = false;
  EXPECT_EQ(fit_viewport(hidden, 1920, 1080).state, FitState::nothing);
  EXPECT_EQ(fit_viewport(base, 0, 1080).state, FitState::nothing);

  // Whatever is not finite draws nothing (and reaches no integer conversion).
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    // Puts the bad value into x, y, w and h in turn.
    for (int field = 0; field < 4; ++field) {
      ScaledLayout l = base;
      (field == 0 ? l.x : field == 1 ? l.y : field == 2 ? l.w : l.h) = bad;
      EXPECT_EQ(fit_viewport(l, 1920, 1080).state, FitState::nothing) << field;
    }
  }
}

// 1.164384 is 255/219, the limited-range luma scale both standards share. The fourth column is the
// constant offset.
TEST(ColourMatrix, MatchesTheStandardTables) {
  struct Row { double y, cb, cr, off; };
  const Row bt601[3] = {{1.164384, 0, 1.596027, -0.874202}, {1.164384, -0.391762, -0.812968, 0.531668},
                        {1.164384, 2.017232, 0, -1.085631}};
  const Row bt709[3] = {{1.164384, 0, 1.792741, -0.972945}, {1.164384, -0.213249, -0.532909, 0.301483},
                        {1.164384, 2.112402, 0, -1.133402}};
  for (bool hd : {false, true}) {
    const ColourMatrix m = yuv_to_rgb_matrix(hd);
    const Row* want = hd ? bt709 : bt601;
    for (int r = 0; r < 3; ++r) {
      // The tables are printed to 6 decimals.
      EXPECT_NEAR(m[r][0], want[r].y, 1e-6);
      EXPECT_NEAR(m[r][1], want[r].cb, 1e-6);
      EXPECT_NEAR(m[r][2], want[r].cr, 1e-6);
      EXPECT_NEAR(m[r][3], want[r].off, 1e-6);
    }
    // The 16 floats are read column by column, four per column: index 2 × 4 + 0 is column 2, row
    // 0, and index 15 holds 1.
    auto cols = yuv_to_rgb_columns(hd);
    EXPECT_FLOAT_EQ(cols[15], 1.0f);
    EXPECT_FLOAT_EQ(cols[2 * 4 + 0], static_cast<float>(m[0][2]));
  }
}

}  // namespace
}  // namespace molvex_viewer
