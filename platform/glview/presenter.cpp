#include "platform/glview/presenter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <epoxy/gl.h>
#include <epoxy/glx.h>

namespace molvex_platform::glview {

namespace {

bool is_software_rasteriser(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Presenter choose_presenter(const char* forced, const char* compositing_disabled, std::string_view gl_renderer) {
  if (forced && std::string_view(forced) == "gl") return Presenter::gl;
  if (forced && std::string_view(forced) == "software") return Presenter::software;
  const bool composited = !compositing_disabled || std::string_view(compositing_disabled).empty() ||
                          std::string_view(compositing_disabled) == "0";
  return composited && is_software_rasteriser(gl_renderer) ? Presenter::software : Presenter::gl;
}

Presenter viewer_presenter() {
  return choose_presenter(std::getenv("MOLVEX_PRESENTER"), std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"),
                          gl_renderer_name());
}

std::string gl_renderer_name() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    // A connection and a context of our own: GDK's belong to the main thread, and making a GL
    // context current in the window would switch GTK to painting it through GL.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int error_base = 0, event_base = 0;
    if (glXQueryExtension(display, &error_base, &event_base)) {
      int count = 0;
      const int attrs[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, None};
      GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attrs, &count);
      if (configs && count > 0) {
        const int size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
        GLXPbuffer pbuffer = glXCreatePbuffer(display, configs[0], size);
        GLXContext context = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
        if (pbuffer && context && glXMakeContextCurrent(display, pbuffer, pbuffer, context)) {
          if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = text;
          glXMakeContextCurrent(display, None, None, nullptr);
        }
        if (context) glXDestroyContext(display, context);
        if (pbuffer) glXDestroyPbuffer(display, pbuffer);
      }
      if (configs) XFree(configs);
    }
    XCloseDisplay(display);
  });
  return name;
}

}  // namespace molvex_platform::glview
