// The start-up question "can this machine draw the picture": a GLX-capable X display.
#include <cstdlib>
#include <mutex>

#include <epoxy/glx.h>

#include "platform/glview/gl_view.hpp"

namespace molvex_platform::glview {

std::optional<std::string> gl_probe_device() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // A connection of our own: GDK's is the main thread's, and this may run on a worker.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int error_base = 0, event_base = 0;
    if (glXQueryExtension(display, &error_base, &event_base)) {
      int count = 0;
      const int attrs[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, None};
      GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attrs, &count);
      ok = configs && count > 0;
      if (configs) XFree(configs);
    }
    XCloseDisplay(display);
  });
  if (ok) return std::nullopt;
  return std::string("没有 OpenGL 设备");
}

bool vsync_off_from_env() {
  const char* v = std::getenv("MOLVEX_VSYNC");
  return v && std::string(v) == "0";
}

}  // namespace molvex_platform::glview
