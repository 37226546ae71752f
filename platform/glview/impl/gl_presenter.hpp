#pragma once
// The GL presenter: the picture drawn with OpenGL in the window's GtkGLArea, beneath the web view.
// GTK draws a GtkGLArea on the main thread only, so the area's render signal uploads the waiting
// picture into the plane textures (only the 16x16 blocks in which it differs from the one uploaded
// before, found on the submitting thread) and draws it.
#include <string>
#include <variant>

#include "view_core.hpp"

namespace molvex_platform::glview {

// Main thread: takes the GtkGLArea, realises it and makes its GL objects. "OpenGL 初始化失败：{}"
// with the context's or the shader compiler's text.
std::variant<ImplPtr, std::string> make_gl_presenter(GtkWidget* widget);

}  // namespace molvex_platform::glview
