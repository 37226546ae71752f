#pragma once
// Rectangles of a picture, and a small set of them that merges what it is given: where a screen
// changed, kept to a few rectangles so that each costs one grab and one pass, never a pixel list.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace molvex_platform::capture {

struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;

  bool empty() const { return width == 0 || height == 0; }
  std::uint32_t right() const { return x + width; }
  std::uint32_t bottom() const { return y + height; }
  std::uint64_t area() const { return std::uint64_t(width) * height; }
  bool operator==(const PixelRect&) const = default;
};

// The smallest rectangle holding both (the other one when either is empty).
PixelRect unite(const PixelRect& a, const PixelRect& b);
// The common part (empty when none).
PixelRect intersect(const PixelRect& a, const PixelRect& b);
// Widened to even edges (whole 2x2 chroma blocks), then clipped to a picture of that size.
PixelRect even_within(const PixelRect& r, std::uint32_t width, std::uint32_t height);

// At most `limit` rectangles covering everything added. A rectangle joins one it overlaps or lies
// near when their bounding box adds few pixels beyond the two; past the limit, the two whose joining
// adds the fewest are joined. Rectangles may overlap each other.
class RectSet {
 public:
  explicit RectSet(std::size_t limit = 8) : limit_(limit < 1 ? 1 : limit) {}

  void add(const PixelRect& r);
  void add(const std::vector<PixelRect>& rects) {
    for (const PixelRect& r : rects) add(r);
  }
  void clear() { rects_.clear(); }
  bool empty() const { return rects_.empty(); }
  const std::vector<PixelRect>& rects() const { return rects_; }

 private:
  void merge_close();
  std::size_t limit_;
  std::vector<PixelRect> rects_;
};

}  // namespace molvex_platform::capture
