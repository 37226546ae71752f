#pragma once
// Where the page wants the picture: its video box and viewport in page pixels, and the same scaled
// to drawable pixels, plus the fit of a picture into it.
#include <cstdint>
#include <optional>

namespace molvex_viewer {

// As the page reported it (the numbers narrowed to 32-bit floats, clamped and checked by make_layout).
struct Layout {
  float x = 0, y = 0, w = 0, h = 0;  // the page's video box
  float vw = 1, vh = 1;              // the page's viewport
  float dpr = 1;                     // device-pixel ratio
  bool visible = true;
  bool original = false;             // the page shows the picture at its own size
  bool operator==(const Layout&) const = default;
};

// Narrows the page's numbers and clamps them: w, h >= 0; vw, vh 1..32768; dpr 0.5..8 (1 when not
// finite). x and y are kept but bounded to +-kMaxCoordinate, and w, h to kMaxCoordinate, so that
// nothing overflows to infinity once scaled by dpr. Nothing when a number that must be finite is
// not finite after narrowing (a double beyond the float range becomes infinity): "布局参数无效".
inline constexpr float kMaxCoordinate = 1048576.0f;
std::optional<Layout> make_layout(double x, double y, double w, double h, double vw, double vh, double dpr,
                                  bool visible, bool original);

// In drawable pixels.
struct ScaledLayout {
  float x = 0, y = 0, w = 0, h = 0;  // the box times dpr
  std::uint32_t drawable_width = 1, drawable_height = 1;  // round(v* x dpr) clamped to 1..16384
  bool visible = true;
  bool original = false;
  bool operator==(const ScaledLayout&) const = default;
};

ScaledLayout scale_layout(const Layout& layout);

enum class FitState { scaled, pixel_exact, nothing };

struct Viewport {
  double x = 0, y = 0, width = 0, height = 0;      // drawing rectangle, drawable pixels
  double u = 0, v = 0, u_extent = 0, v_extent = 0;  // texture sub-rectangle, fractions of the picture
  FitState state = FitState::nothing;
};

// Fits a picture into the box, centred, clipped to the drawable. Nothing to draw for an empty box, a
// picture without size, an invisible layout or any value that is not finite.
Viewport fit_viewport(const ScaledLayout& layout, std::uint32_t picture_width, std::uint32_t picture_height);

}  // namespace molvex_viewer
