#pragma once
// A cursor source with a scripted current cursor and theme.
#include <map>

#include "platform/cursor/cursor.hpp"

namespace molvex_platform::cursor {

class FakeCursorSource final : public CursorSource {
 public:
  std::optional<CursorImage> now;
  std::map<std::string, CursorImage> theme;
  int standard_calls = 0;

  std::optional<CursorImage> current() override { return now; }
  std::optional<CursorImage> standard(const std::string& name) override;
};

// A w x h image with the hot spot at (hx, hy), every pixel `fill`.
CursorImage solid_cursor(double hx, double hy, std::uint32_t w, std::uint32_t h, std::uint32_t fill);

}  // namespace molvex_platform::cursor
