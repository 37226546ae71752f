/*
 * Reads the root window's RandR 1.5 monitors into records, up to max_monitors of them, and picks
 * the main display. A monitor is marked built in from the connector name of its first output. The
 * screen resources used for that check are fetched once per read, and if they cannot be fetched,
 * no monitor is marked built in.
 */
#include "platform/display/x11_monitors.hpp"

#include <string_view>

#include <X11/extensions/Xrandr.h>

namespace molvex_platform::display {

namespace {

bool is_builtin_output_name(std::string_view name) {
  // Connector names the kernel gives to built-in panels.
  for (std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool output_is_builtin(Display* display, XRRScreenResources* resources, RROutput output) {
  if (!resources) return false;
  XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
  if (!info) return false;
  bool builtin = info->name && is_builtin_output_name(info->name);
  XRRFreeOutputInfo(info);
  return builtin;
}

}  // namespace

std::optional<X11Monitors> read_x11_monitors(Display* display, std::size_t max_monitors) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The monitor list needs RandR 1.5, so a server reporting 1.4 (or any 0.x version) gets none.
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return std::nullopt;
  }
  Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
  if (!infos) return std::nullopt;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);

  X11Monitors result;
  std::optional<std::uint32_t> primary;
  // The cap ends the loop early, so a primary monitor beyond the first max_monitors is never seen,
  // and the first kept monitor becomes main instead.
  for (int i = 0; i < count && result.monitors.size() < max_monitors; ++i) {
    const XRRMonitorInfo& m = infos[i];
    MonitorRecord record;
    record.id = static_cast<std::uint32_t>(m.name);
    record.bounds = Bounds{double(m.x), double(m.y), double(m.width), double(m.height)};
    // X11 has no point/pixel split: a monitor's mode is its size in pixels.
    if (m.width > 0 && m.height > 0) record.mode = PixelSize{std::uint32_t(m.width), std::uint32_t(m.height)};
    record.builtin = m.noutput > 0 && output_is_builtin(display, resources, m.outputs[0]);
    // If several monitors are marked primary, only the first one counts.
    if (m.primary && !primary) primary = record.id;
    result.monitors.push_back(record);
  }
  // The records hold only copied numbers, so both X lists can be freed once the loop is done.
  if (resources) XRRFreeScreenResources(resources);
  XRRFreeMonitors(infos);
  if (primary) {
    result.main_id = *primary;
  } else if (!result.monitors.empty()) {
    result.main_id = result.monitors.front().id;  // Xvfb marks none primary
  }
  return result;
}

}  // namespace molvex_platform::display
