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

// WebKit's web processes paint page tiles through GL. With a software rasteriser that is the CPU
// anyway, after LLVM compiled the shaders afresh in every new web process, and each tile is held
// again as a texture; Skia's own CPU painting is cheaper (a viewer's web processes in hd: 234 ->
// 138 MB private, the host's 79 -> 50). Asks WebKit for it (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1)
// when the display's GL renderer is a software rasteriser and the variable is not set already.
// Changes the process environment: call before other threads start. The renderer when it asked.
std::optional<std::string> paint_pages_on_cpu_for_software_gl();

// GL_RENDERER of the display's GLX, asked once on a connection of our own (gl_probe.cpp); empty when
// unknown.
std::string gl_renderer_name();

}  // namespace molvex_platform::glview
