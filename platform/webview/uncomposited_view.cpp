// Without compositing WebKit keeps the page in one image per view and paints it over the window
// with cairo's SOURCE operator, so nothing under a transparent page is seen; and an area of that
// image that turns transparent keeps its old pixels, as updates are laid over it. The view is
// therefore given an opaque key colour as its background, which every update paints in full, and
// its paint goes to an image of its own where the key colour becomes transparent before that
// image is laid over the window.
#include "platform/webview/impl/uncomposited_view.hpp"

#include <cstdint>
#include <mutex>

namespace molvex_platform::webview {
namespace {

// The page background of a transparent view: no page draws it on purpose, and the pixels of the
// picture under it never need it.
constexpr double kKeyRed = 1 / 255.0, kKeyGreen = 2 / 255.0, kKeyBlue = 3 / 255.0;
constexpr std::uint32_t kKeyPixel = 0xFF010203u;  // the same colour as cairo's ARGB32 pixel

gboolean on_uncomposited_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  GdkRectangle clip{};
  if (!gdk_cairo_get_clip_rectangle(cr, &clip) || clip.width <= 0 || clip.height <= 0) return TRUE;
  const int scale = gtk_widget_get_scale_factor(widget);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, clip.width * scale, clip.height * scale);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return FALSE;  // WebKit paints it itself, as before
  }
  cairo_surface_set_device_scale(image, scale, scale);
  cairo_t* own = cairo_create(image);
  cairo_translate(own, -clip.x, -clip.y);
  GTK_WIDGET_GET_CLASS(widget)->draw(widget, own);
  cairo_destroy(own);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      if (row[x] == kKeyPixel) row[x] = 0;
    }
  }
  cairo_surface_mark_dirty(image);
  cairo_save(cr);
  cairo_set_source_surface(cr, image, clip.x, clip.y);
  cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
  return TRUE;
}

}  // namespace

bool gtk_has_gl() {
  static std::once_flag once;
  static bool has_gl = true;
  std::call_once(once, [] {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_realize(probe);
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
    has_gl = context != nullptr;
    if (context) g_object_unref(context);
    if (error) g_error_free(error);
    gtk_widget_destroy(probe);
  });
  return has_gl;
}

void show_through_uncomposited(WebKitWebView* view) {
  const GdkRGBA key{kKeyRed, kKeyGreen, kKeyBlue, 1.0};
  webkit_web_view_set_background_color(view, &key);
  g_signal_connect(view, "draw", G_CALLBACK(on_uncomposited_draw), nullptr);
}

}  // namespace molvex_platform::webview
