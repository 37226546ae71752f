/*
 * Turns the page's reported box, viewport and device-pixel ratio into bounded floats, scales them
 * to drawable pixels and fits a picture into the scaled box. make_layout rejects or clamps the
 * page's numbers, scale_layout multiplies by dpr and rounds the drawable size, and fit_viewport
 * centres the picture with its aspect kept, clips it to the drawable and yields the texture
 * sub-rectangle to sample.
 */
#include "viewer/layout.hpp"

#include <algorithm>
#include <cmath>

namespace molvex_viewer {
namespace {

// Round half away from zero, as std::round does.
std::uint32_t drawable_side(float page, float dpr) {
  // Example: a 1280-wide viewport at dpr 1.5 gives 1920; the floor of 1 and the cap of 16384 keep
  // the drawable size nonzero and bounded.
  const double scaled = std::round(static_cast<double>(page) * static_cast<double>(dpr));
  if (!std::isfinite(scaled)) return 1;
  return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 16384.0));
}

bool finite_float(double value, float& out) {
  if (!std::isfinite(value)) return false;
  out = static_cast<float>(value);  // a double above FLT_MAX becomes infinity here
  return std::isfinite(out);
}

}  // namespace

std::optional<Layout> make_layout(double x, double y, double w, double h, double vw, double vh, double dpr,
                                  bool visible, bool original) {
  Layout l;
  if (!finite_float(x, l.x) || !finite_float(y, l.y) || !finite_float(w, l.w) || !finite_float(h, l.h) ||
      !finite_float(vw, l.vw) || !finite_float(vh, l.vh)) {
    return std::nullopt;
  }
  // A bad ratio is not fatal: it falls back to 1 before the clamp.
  if (!finite_float(dpr, l.dpr)) l.dpr = 1;
  l.x = std::clamp(l.x, -kMaxCoordinate, kMaxCoordinate);
  l.y = std::clamp(l.y, -kMaxCoordinate, kMaxCoordinate);
  l.w = std::clamp(l.w, 0.0f, kMaxCoordinate);
  l.h = std::clamp(l.h, 0.0f, kMaxCoordinate);
  l.vw = std::clamp(l.vw, 1.0f, 32768.0f);
  l.vh = std::clamp(l.vh, 1.0f, 32768.0f);
  l.dpr = std::clamp(l.dpr, 0.5f, 8.0f);
  l.visible = visible;
  l.original = original;
  return l;
}

ScaledLayout scale_layout(const Layout& layout) {
  ScaledLayout s;
  s.x = layout.x * layout.dpr;
  s.y = layout.y * layout.dpr;
  s.w = layout.w * layout.dpr;
  s.h = layout.h * layout.dpr;
  s.drawable_width = drawable_side(layout.vw, layout.dpr);
  s.drawable_height = drawable_side(layout.vh, layout.dpr);
  s.visible = layout.visible;
  s.original = layout.original;
  return s;
}

Viewport fit_viewport(const ScaledLayout& layout, std::uint32_t picture_width, std::uint32_t picture_height) {
  Viewport none;
  const double bx = layout.x, by = layout.y, bw = layout.w, bh = layout.h;
  // A layout that did not come through make_layout may hold infinities or NaN: never let them reach
  // the rounding and integer conversions below.
  if (!std::isfinite(bx) || !std::isfinite(by) || !std::isfinite(bw) || !std::isfinite(bh)) return none;
  if (bw < 1 || bh < 1 || picture_width == 0 || picture_height == 0 || !layout.visible) return none;
  const double pw = picture_width, ph = picture_height;
  const double scale = std::min(bw / pw, bh / ph);
  double width = pw * scale, height = ph * scale;
  FitState state = FitState::scaled;
  double left = bx + (bw - width) / 2, top = by + (bh - height) / 2;
  // Within 1.5 pixels of the picture's own size, original mode snaps to the exact size and
  // whole-pixel placement: a 1281 x 721 box at 0 with a 1280 x 720 picture gives left = round(0.5)
  // = 1.
  if (layout.original && std::abs(width - pw) <= 1.5 && std::abs(height - ph) <= 1.5) {
    state = FitState::pixel_exact;
    width = pw;
    height = ph;
    left = std::round(bx + (bw - width) / 2);
    top = std::round(by + (bh - height) / 2);
  }
  const double dw = layout.drawable_width, dh = layout.drawable_height;
  const double x = std::max(left, 0.0), y = std::max(top, 0.0);
  const double draw_w = std::min(left + width, dw) - x;
  const double draw_h = std::min(top + height, dh) - y;
  if (!std::isfinite(draw_w) || !std::isfinite(draw_h) || draw_w < 0.5 || draw_h < 0.5) return none;
  Viewport v;
  v.x = x;
  v.y = y;
  v.width = draw_w;
  v.height = draw_h;
  // When the box starts off the drawable, the clipped part becomes the texture offset: left = -100
  // with width 1000 gives u = 0.1.
  v.u = (x - left) / width;
  v.v = (y - top) / height;
  v.u_extent = draw_w / width;
  v.v_extent = draw_h / height;
  v.state = state;
  if (!std::isfinite(v.u) || !std::isfinite(v.v) || !std::isfinite(v.u_extent) || !std::isfinite(v.v_extent)) return none;
  return v;
}

}  // namespace molvex_viewer
