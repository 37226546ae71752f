#pragma once
// For the native viewer (platform code only): the GtkGLArea beneath a viewer window's web view.
// Main thread only; null when the window does not exist or has no GL area.
#include <string>

#include <gtk/gtk.h>

namespace molvex_platform::webview {

GtkGLArea* viewer_gl_area(const std::string& label);
// The window's web view widget (to keep input there) and its toplevel; null when absent.
GtkWidget* viewer_web_view(const std::string& label);
GtkWindow* viewer_window(const std::string& label);

}  // namespace molvex_platform::webview
