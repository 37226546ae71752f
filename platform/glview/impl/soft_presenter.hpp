#pragma once
// The software presenter (presenter.hpp says when): a GtkDrawingArea in the GL area's place paints
// the picture with cairo. The submitting thread converts each picture to RGB at the size it is shown
// at (soft_picture.hpp), so the main thread only copies ready pixels, and only the picture's changed
// parts are repainted, at once rather than at the frame clock's next paint.
#include "view_core.hpp"

namespace molvex_platform::glview {

// Main thread: takes the GtkDrawingArea, shows and realises it.
ImplPtr make_soft_presenter(GtkWidget* widget);

}  // namespace molvex_platform::glview
