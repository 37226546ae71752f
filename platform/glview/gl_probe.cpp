// The start-up questions "can this machine draw the picture" (a GLX-capable X display) and "with
// which renderer" (a software rasteriser picks the software presenter).
#include <cstdlib>
#include <mutex>

#include <epoxy/gl.h>
#include <epoxy/glx.h>

#include "platform/glview/picture_view.hpp"
#include "platform/glview/presenter.hpp"

namespace molvex_platform::glview {

namespace {

// What the display's GLX offers, asked once on a connection and a context of our own: GDK's belong to
// the main thread, this may run on a worker, and a GL context made current in a window would switch
// GTK to painting that window through GL.
struct GlxFacts {
  bool usable = false;   // an RGBA config that draws to windows
  std::string renderer;  // GL_RENDERER, empty when unknown
};

const GlxFacts& glx_facts() {
  static std::once_flag once;
  static GlxFacts facts;
  std::call_once(once, [] {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int error_base = 0, event_base = 0;
    if (glXQueryExtension(display, &error_base, &event_base)) {
      auto configs = [&](int drawable_bit, auto&& use) {
        int count = 0;
        const int attrs[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, drawable_bit, None};
        GLXFBConfig* list = glXChooseFBConfig(display, DefaultScreen(display), attrs, &count);
        if (list && count > 0) use(list[0]);
        if (list) XFree(list);
      };
      configs(GLX_WINDOW_BIT, [&](GLXFBConfig) { facts.usable = true; });
      configs(GLX_PBUFFER_BIT, [&](GLXFBConfig config) {
        const int size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
        GLXPbuffer pbuffer = glXCreatePbuffer(display, config, size);
        GLXContext context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
        if (pbuffer && context && glXMakeContextCurrent(display, pbuffer, pbuffer, context)) {
          if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) facts.renderer = text;
          glXMakeContextCurrent(display, None, None, nullptr);
        }
        if (context) glXDestroyContext(display, context);
        if (pbuffer) glXDestroyPbuffer(display, pbuffer);
      });
    }
    XCloseDisplay(display);
  });
  return facts;
}

}  // namespace

std::optional<std::string> gl_probe_device() {
  if (glx_facts().usable) return std::nullopt;
  return std::string("没有 OpenGL 设备");
}

std::string gl_renderer_name() { return glx_facts().renderer; }

bool vsync_off_from_env() {
  const char* v = std::getenv("MOLVEX_VSYNC");
  return v && std::string(v) == "0";
}

}  // namespace molvex_platform::glview
