#pragma once
// YCbCr to RGB for the renderers' shaders: samples in 0..1, video range, BT.601 or BT.709.
#include <array>

namespace molvex_viewer {

// Row-major 3 x 4: for red, green, blue the coefficients of Y, Cb, Cr and the offset.
using ColourMatrix = std::array<std::array<double, 4>, 3>;

ColourMatrix yuv_to_rgb_matrix(bool bt709);

// Column-major 4 x 4 for a shader (columns Y, Cb, Cr, offset; fourth row 0, 0, 0, 1).
std::array<float, 16> yuv_to_rgb_columns(bool bt709);

// One video-range sample triple (0..255) to RGB in 0..1, clamped.
std::array<double, 3> yuv_to_rgb(const ColourMatrix& m, double y, double cb, double cr);

}  // namespace molvex_viewer
