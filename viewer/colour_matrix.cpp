/*
 * Builds the video-range YCbCr-to-RGB matrix from the BT.601 or BT.709 luma weights. It repacks
 * that matrix column-major for shaders and applies it to single sample triples on the CPU, so both
 * forms share the same rows.
 */
#include "viewer/colour_matrix.hpp"

#include <algorithm>

namespace molvex_viewer {

ColourMatrix yuv_to_rgb_matrix(bool bt709) {
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  // Video range spans 219 luma steps and 224 chroma steps; these factors stretch each to the full
  // 0..255.
  const double luma = 255.0 / 219.0;
  const double chroma = 255.0 / 224.0;
  const double kg = 1 - kr - kb;
  const double r_cr = 2 * (1 - kr) * chroma;
  const double g_cb = -2 * (1 - kb) * kb / kg * chroma;
  const double g_cr = -2 * (1 - kr) * kr / kg * chroma;
  const double b_cb = 2 * (1 - kb) * chroma;
  // Folds the 16 black level and the 128 chroma centre into the fourth column, so normalised
  // samples need no subtraction first. Y=16, Cb=Cr=128 gives 0 on every channel.
  auto offset = [&](double cb, double cr) { return -(16.0 / 255.0) * luma - (128.0 / 255.0) * (cb + cr); };
  return {{{luma, 0, r_cr, offset(0, r_cr)},
           {luma, g_cb, g_cr, offset(g_cb, g_cr)},
           {luma, b_cb, 0, offset(b_cb, 0)}}};
}

std::array<float, 16> yuv_to_rgb_columns(bool bt709) {
  const ColourMatrix m = yuv_to_rgb_matrix(bt709);
  std::array<float, 16> out{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 3; ++row) out[col * 4 + row] = static_cast<float>(m[row][col]);
    // With a vector (Y, Cb, Cr, 1) the offset column is added once, and the fourth output stays 1.
    out[col * 4 + 3] = col == 3 ? 1.0f : 0.0f;
  }
  return out;
}

std::array<double, 3> yuv_to_rgb(const ColourMatrix& m, double y, double cb, double cr) {
  std::array<double, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    const double v = m[i][0] * y / 255.0 + m[i][1] * cb / 255.0 + m[i][2] * cr / 255.0 + m[i][3];
    rgb[i] = std::clamp(v, 0.0, 1.0);
  }
  return rgb;
}

}  // namespace molvex_viewer
