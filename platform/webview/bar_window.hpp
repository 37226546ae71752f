#pragma once
// Window-level operations for a small always-on-top bar (the host's overlay) on top of the webview
// shell: physical-pixel geometry, click-through, the pointer, the monitors and their work areas,
// and a context menu at the pointer. Physical pixels are GDK's logical coordinates times the
// window's (or monitor's) scale factor.
//
// Threads: `window_alive` reads a registry and never waits. The setters and the menu post to the
// main thread and return at once. The queries wait for the main thread (directly when called on
// it): never call them while holding a lock the main thread could want.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/webview_shell.hpp"

namespace molvex_platform::webview {

struct MonitorArea {
  double x = 0, y = 0, width = 0, height = 0;        // the monitor's rectangle
  double wx = 0, wy = 0, wwidth = 0, wheight = 0;    // its work area (_NET_WORKAREA, else the rectangle)
  double scale = 1;
};

struct BarProbe {
  std::optional<std::pair<double, double>> pointer;  // global pointer position
  std::optional<std::array<double, 4>> outer;        // x, y, width, height of the window's frame
  bool visible = false;
};

// True from the window's creation until its destruction began. Never waits.
bool window_alive(const std::string& label);

// Posted: physical pixels, clamped to X's ranges.
void set_bar_frame(const std::string& label, std::int64_t x, std::int64_t y, std::uint32_t width, std::uint32_t height);
// An empty input shape lets every click through to the windows below; off restores the full shape.
void set_click_through(const std::string& label, bool on);
// Shows without taking the focus, or hides.
void set_bar_visible(const std::string& label, bool visible);
// Properties a bar needs beyond WindowSpec: not in the pager, no focus when mapped. Before showing.
void prepare_bar_window(const std::string& label);
// Why a bar menu did not show: it could not be built (no such window, no pointer) or not popped up.
struct BarMenuFailure {
  enum class Step { build, popup } step;
  std::string reason;
};
// A menu of plain items at the pointer over the window; a chosen item goes to the shell's menu hook.
// `failed` (may be empty) hears on the main thread when the menu did not show.
void popup_bar_menu(const std::string& label, std::vector<MenuItemSpec> items,
                    std::function<void(const BarMenuFailure&)> failed = {});

// Waiting queries.
std::vector<MonitorArea> monitor_areas();
BarProbe probe_bar(const std::string& label);

}  // namespace molvex_platform::webview
