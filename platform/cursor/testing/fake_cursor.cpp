/*
 * Answers theme lookups from the scripted map, counting each call in standard_calls and giving
 * none for a missing name; solid_cursor fills w times h pixels, counted in size_t.
 */
#include "platform/cursor/testing/fake_cursor.hpp"

namespace molvex_platform::cursor {

std::optional<CursorImage> FakeCursorSource::standard(const std::string& name) {
  ++standard_calls;
  auto it = theme.find(name);
  if (it == theme.end()) return std::nullopt;
  return it->second;
}

CursorImage solid_cursor(double hx, double hy, std::uint32_t w, std::uint32_t h, std::uint32_t fill) {
  CursorImage image;
  image.hot_x = hx;
  image.hot_y = hy;
  image.width = w;
  image.height = h;
  image.argb.assign(std::size_t(w) * h, fill);
  return image;
}

}  // namespace molvex_platform::cursor
