/*
 * Computes the box around two rectangles, their common part and their widening to even edges.
 * RectSet stays small by greedily joining pairs. add drops a rectangle that lies wholly inside one
 * already held; otherwise it appends it, and merge_close then joins the cheapest pairs until no
 * pair is cheap and the count is within the limit.
 */
#include "platform/capture/pixel_rect.hpp"

#include <algorithm>
#include <limits>

namespace molvex_platform::capture {

namespace {

// Joining two rectangles may take this many pixels that neither holds (a 64 x 64 block): less than a
// grab request and a pass over a row start cost.
constexpr std::int64_t kFreeJoinPixels = 64 * 64;

// Pixels the bounding box of the two holds that neither of them does.
std::int64_t join_waste(const PixelRect& a, const PixelRect& b) {
  // Inclusion-exclusion: 4x4 rectangles at (0,0) and (8,0) have a 12x4 box of 48 pixels.
  // Subtracting 16 and 16 and adding back 0 for the overlap leaves 16 wasted.
  const std::int64_t both = std::int64_t(intersect(a, b).area());
  return std::int64_t(unite(a, b).area()) - std::int64_t(a.area()) - std::int64_t(b.area()) + both;
}

}  // namespace

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const std::uint32_t x1 = std::max(a.right(), b.right()), y1 = std::max(a.bottom(), b.bottom());
  return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  const std::uint32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::uint32_t x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect even_within(const PixelRect& r, std::uint32_t width, std::uint32_t height) {
  if (r.empty()) return {};
  // Right and bottom edges round up and left and top edges round down: x 3 with width 4 becomes
  // the span from 2 to 8. 64-bit sums keep x + width + 1 from wrapping.
  const std::uint64_t x1 = std::min<std::uint64_t>((std::uint64_t(r.x) + r.width + 1) & ~std::uint64_t(1), width & ~1u);
  const std::uint64_t y1 = std::min<std::uint64_t>((std::uint64_t(r.y) + r.height + 1) & ~std::uint64_t(1), height & ~1u);
  const std::uint32_t x0 = r.x & ~1u, y0 = r.y & ~1u;
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)};
}

void RectSet::add(const PixelRect& r) {
  if (r.empty()) return;
  for (const PixelRect& have : rects_) {
    if (intersect(have, r) == r) return;  // already covered
  }
  rects_.push_back(r);
  merge_close();
}

void RectSet::merge_close() {
  for (;;) {
    std::size_t best_i = 0, best_j = 0;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      for (std::size_t j = i + 1; j < rects_.size(); ++j) {
        const std::int64_t waste = join_waste(rects_[i], rects_[j]);
        if (waste < best) {
          best = waste;
          best_i = i;
          best_j = j;
        }
      }
    }
    // With fewer than two rectangles there is no pair to weigh, so best keeps its starting value.
    if (best == std::numeric_limits<std::int64_t>::max()) return;
    // Joining goes on while the cheapest pair wastes at most 4096 pixels, or while the set holds
    // more rectangles than its limit.
    if (best > kFreeJoinPixels && rects_.size() <= limit_) return;
    rects_[best_i] = unite(rects_[best_i], rects_[best_j]);
    rects_.erase(rects_.begin() + std::ptrdiff_t(best_j));
  }
}

}  // namespace molvex_platform::capture
