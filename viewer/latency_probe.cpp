/*
 * Reads test data back from decoded pictures by sampling the luma plane: the timestamp bar becomes
 * a capture time, and an optional region yields a mean brightness over a 6 x 6 grid. probe_picture
 * combines both, and a failed reading only leaves its valid flag false.
 */
#include "viewer/latency_probe.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvex_viewer {

std::optional<std::vector<std::uint8_t>> sample_luma(const DecodedPicture& picture,
                                                     std::span<const std::pair<std::uint32_t, std::uint32_t>> points) {
  const Plane& y = picture.planes[0];
  if (!y.data) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(points.size());
  for (auto [px, py] : points) {
    // A point must lie inside the picture, the plane and the row stride, so the index below stays
    // within one row; one bad point rejects the whole set.
    if (px >= picture.width || py >= picture.height || px >= y.width || py >= y.height || px >= y.stride) {
      return std::nullopt;
    }
    out.push_back(y.data[static_cast<std::size_t>(py) * y.stride + px]);
  }
  return out;
}

std::optional<std::uint64_t> read_latency_bar(const DecodedPicture& picture) {
  std::array<std::pair<std::uint32_t, std::uint32_t>, 64> points;
  // Cell i spans x = 16 + 16 i to 16 more, so its centre is 24 + 16 i; y = 24 is the centre of the
  // row of cells starting at 16.
  for (std::uint32_t i = 0; i < 64; ++i) points[i] = {24 + 16 * i, 24};
  auto luma = sample_luma(picture, points);
  if (!luma) return std::nullopt;
  std::uint64_t value = 0;
  // After 64 shifts the first cell ends up in bit 63; luma above 128 reads as white.
  for (std::uint8_t l : *luma) value = (value << 1) | (l > 128 ? 1u : 0u);
  return value;
}

namespace {
// NaN and infinities from the page's numbers count as 0, so nothing non-finite reaches an integer.
double finite_or_zero(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

// Example: fraction 0.2917 of a 1920-wide picture gives 560; fractions outside 0..1 clamp to the
// first or last pixel.
std::uint32_t grid_coordinate(double fraction_pos, std::uint32_t size) {
  double p = fraction_pos * size;
  if (!std::isfinite(p)) p = 0;
  p = std::clamp(p, 0.0, static_cast<double>(size - 1));
  return static_cast<std::uint32_t>(p);
}
}  // namespace

ProbeResult probe_picture(const DecodedPicture& picture, std::optional<ProbeRegion> region, std::uint64_t now_unix_ms) {
  ProbeResult result;
  if (auto stamp = read_latency_bar(picture)) {
    result.capture_ms = *stamp;
    result.capture_valid = *stamp <= now_unix_ms + 1000 && *stamp + 60000 > now_unix_ms;
  }
  if (region && picture.width > 0 && picture.height > 0) {
    const double rx = finite_or_zero(region->x), ry = finite_or_zero(region->y);
    const double rw = finite_or_zero(region->width), rh = finite_or_zero(region->height);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> points;
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) {
        points.emplace_back(grid_coordinate((c + 0.5) * rw / 6 + rx, picture.width),
                            grid_coordinate((r + 0.5) * rh / 6 + ry, picture.height));
      }
    }
    if (auto luma = sample_luma(picture, points)) {
      unsigned sum = 0;
      for (std::uint8_t l : *luma) sum += l;
      result.brightness = static_cast<std::uint8_t>(sum / luma->size());
      result.brightness_valid = true;
    }
  }
  return result;
}

}  // namespace molvex_viewer
