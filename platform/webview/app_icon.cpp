/*
 * Renders one SVG drawing at each of kAppIconSizes through GdkPixbuf and installs the results as
 * GTK's default window icons. Callers can then fetch one size back from that list and save it as a
 * PNG. Installation must come first, because the lookup and the PNG writer read only GTK's default
 * list and fail when no icon of that size is there.
 */
#include "platform/webview/impl/app_icon.hpp"

#include <optional>
#include <system_error>

namespace molvex_platform::webview {
namespace {

// Clears the error after copying its text, so the caller can pass the same pointer to the next
// GLib call.
std::string take_error(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// One size of the drawing; nullptr and the reason when GdkPixbuf cannot render it (no SVG loader).
GdkPixbuf* render_size(std::string_view svg, int size, std::string* why) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", &error);
  if (!loader) {
    *why = take_error(error, "no SVG loader");
    return nullptr;
  }
  gdk_pixbuf_loader_set_size(loader, size, size);
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error);
  if (!written) *why = take_error(error, "write failed");
  // Closed in every case: a loader finalised open complains on the terminal.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (written && !closed) *why = take_error(error, "close failed");
  // The loader owns the pixbuf it hands out, and the extra reference keeps it alive past the
  // loader's unref below.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  else if (why->empty()) *why = "empty image";
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// All sizes or none: the first size that fails frees those already rendered and returns its
// reason.
std::optional<std::string> install_app_icon(std::string_view svg) {
  if (svg.empty()) return std::string("no drawing");
  GList* list = nullptr;
  for (int size : kAppIconSizes) {
    std::string why;
    GdkPixbuf* pixbuf = render_size(svg, size, &why);
    if (!pixbuf) {
      g_list_free_full(list, g_object_unref);
      return why;
    }
    list = g_list_append(list, pixbuf);
  }
  gtk_window_set_default_icon_list(list);  // GTK keeps its own references
  g_list_free_full(list, g_object_unref);
  return std::nullopt;
}

GdkPixbuf* app_icon_of_size(int size) {
  GList* list = gtk_window_get_default_icon_list();
  GdkPixbuf* found = nullptr;
  for (GList* l = list; l; l = l->next) {
    auto* pixbuf = GDK_PIXBUF(l->data);
    // The scan goes on after a match, so with duplicate sizes the last one in the list is
    // returned.
    if (gdk_pixbuf_get_width(pixbuf) == size && gdk_pixbuf_get_height(pixbuf) == size) found = pixbuf;
  }
  g_list_free(list);  // the pixbufs belong to GTK's default list
  return found;
}

bool write_app_icon_png(const std::filesystem::path& dir, const std::string& name, int size) {
  GdkPixbuf* pixbuf = app_icon_of_size(size);
  if (!pixbuf) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  const std::filesystem::path final_path = dir / (name + ".png");
  // Saved under a .part name and then renamed into place, so a failed save leaves no partial file
  // at the final path.
  const std::filesystem::path temp_path = dir / (name + ".png.part");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, temp_path.c_str(), "png", &error, nullptr)) {
    g_clear_error(&error);
    std::filesystem::remove(temp_path, ec);
    return false;
  }
  std::filesystem::rename(temp_path, final_path, ec);
  if (!ec) return true;
  std::filesystem::remove(temp_path, ec);
  return false;
}

}  // namespace molvex_platform::webview
