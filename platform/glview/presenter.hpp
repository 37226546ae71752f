#pragma once
// Which presenter draws the viewer window's picture.
//
// GTK paints a whole window through GL once it holds a realised GtkGLArea. With a software
// rasteriser (Mesa's llvmpipe, as under Xvfb or on machines without a GPU driver) that paint costs
// 45-70 ms per frame, since the web view's layer above the picture is uploaded through
// texture-from-pixmap: presentation then runs at 10-20 fps whatever the stream does. Painting a
// ready RGB image with cairo costs 3-4 ms. The cairo way needs WebKit's compositing (its default):
// without it the web view keeps stale pixels where the page turns transparent over the picture.
#include <optional>
#include <string>
#include <string_view>

namespace molvex_platform::glview {

enum class Presenter { gl, software };

// MOLVEX_PRESENTER "gl" or "software" wins; otherwise software when the display has no usable GLX
// (cairo needs none), or when the GL renderer is a software rasteriser and WebKit's compositing is
// on (WEBKIT_DISABLE_COMPOSITING_MODE unset, empty or "0"). Null pointers stand for unset variables.
Presenter choose_presenter(const char* forced, const char* compositing_disabled, std::string_view gl_renderer,
                           bool gl_usable);

// The choice for this process, from its environment and the display's GLX.
Presenter viewer_presenter();

// Why the viewer window cannot show pictures natively: only when the chosen presenter is GL and
// the display has no OpenGL device ("没有 OpenGL 设备"); the software presenter needs no GL.
std::optional<std::string> viewer_presenter_unavailable();

// GL_RENDERER of the display's GLX, asked once on a connection of our own (gl_probe.cpp); empty when
// unknown.
std::string gl_renderer_name();

}  // namespace molvex_platform::glview
