#pragma once
// The render thread's renderer over the window's OpenGL surface: a drawable is a free hand-over
// slot; a drawn frame is reported once the main loop has painted it (estimated presentation).
#include <memory>

#include "platform/glview/picture_view.hpp"
#include "viewer/renderer.hpp"

namespace molvex_viewer {

std::unique_ptr<Renderer> make_gl_renderer(std::shared_ptr<molvex_platform::glview::PictureView> view);

}  // namespace molvex_viewer
