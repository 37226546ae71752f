/*
 * Turns the display provider's snapshot into the DisplayInfo list. It checks capture permission
 * first and keeps at most kMaxDisplays entries. Pixel sizes come from each monitor's mode or else
 * from its point bounds, and the primary display is moved to the front.
 */
#include "media/display_info.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.hpp"

namespace molvex_media {

namespace {

constexpr std::string_view kDisplayInfoLog = "molvex_media::capture";

std::uint32_t to_pixels(double points) {
  // Clamps to the uint32 range and truncates: 1439.7 gives 1439, while 0, negatives and NaN give
  // 0.
  if (!(points > 0)) return 0;  // negative and NaN
  if (points >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(points);
}

}  // namespace

std::vector<DisplayInfo> list_displays(molvex_platform::display::DisplayProvider& provider) {
  auto snap = provider.snapshot(kMaxDisplays);
  if (!snap.capture_access) {
    molvex_core::log::warn(kDisplayInfoLog, "[capture] 未授予「屏幕录制」权限，没有可抓的显示器");
    return {};
  }
  if (!snap.monitors) return {};
  std::vector<DisplayInfo> list;
  std::size_t n = 0;
  for (const auto& m : *snap.monitors) {
    // n counts every monitor seen, so non-builtin displays are numbered by their position in the
    // provider's list.
    ++n;
    if (list.size() == kMaxDisplays) break;
    DisplayInfo info;
    info.id = fmt::format("{}", m.id);
    info.name = m.builtin ? std::string("内建显示器") : fmt::format("显示器 {}", n);
    info.x = m.bounds.x;
    info.y = m.bounds.y;
    info.width = m.bounds.width;
    info.height = m.bounds.height;
    if (m.mode) {
      info.pixel_width = m.mode->width;
      info.pixel_height = m.mode->height;
    } else {
      info.pixel_width = to_pixels(m.bounds.width);
      info.pixel_height = to_pixels(m.bounds.height);
    }
    // E.g. 2880 pixels over 1440 points give 2.0; zero width gives 1.0.
    info.scale = m.bounds.width > 0 ? double(info.pixel_width) / m.bounds.width : 1.0;
    info.primary = m.id == snap.main_id;
    list.push_back(std::move(info));
  }
  // Stable, so displays other than the primary keep the provider's order.
  std::stable_sort(list.begin(), list.end(),
                   [](const DisplayInfo& a, const DisplayInfo& b) { return a.primary && !b.primary; });
  return list;
}

std::vector<DisplayInfo> list_displays() {
  auto provider = molvex_platform::display::make_x11_display_provider();
  return list_displays(*provider);
}

}  // namespace molvex_media
