#pragma once
// What the display list is made from: the active displays of the desktop in the platform's order,
// with their geometry, and which one is the main display. No X11 types here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace molvex_platform::display {

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;  // global desktop coordinates
};

struct PixelSize {
  std::uint32_t width = 0, height = 0;
};

struct MonitorRecord {
  std::uint32_t id = 0;             // stable while the desktop runs (X11: the monitor's name atom)
  Bounds bounds;
  std::optional<PixelSize> mode;    // none when the current mode cannot be read
  bool builtin = false;             // a laptop panel
};

struct DisplaySnapshot {
  bool capture_access = false;                          // the screen can be captured at all
  std::optional<std::vector<MonitorRecord>> monitors;   // none: the list could not be read
  std::uint32_t main_id = 0;
};

class DisplayProvider {
 public:
  virtual ~DisplayProvider() = default;
  // At most max_monitors monitors, in the platform's order.
  virtual DisplaySnapshot snapshot(std::size_t max_monitors) = 0;
};

// XRandR monitors of the X display `display_name` (empty: $DISPLAY). A server that marks no monitor
// primary (Xvfb) gets its first monitor as the main display.
std::unique_ptr<DisplayProvider> make_x11_display_provider(std::string display_name = {});

}  // namespace molvex_platform::display
