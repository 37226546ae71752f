#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/cursor/cursor.hpp"
#include "platform/xdisplay/x_connection.hpp"

namespace molvex_platform::cursor {

namespace {

class X11CursorSource final : public CursorSource {
 public:
  explicit X11CursorSource(const std::string& name) {
    connection_ = xdisplay::XConnection::open(name, nullptr);
    int event_base = 0, error_base = 0;
    xfixes_ = connection_ && XFixesQueryExtension(connection_->get(), &event_base, &error_base);
  }

  std::optional<CursorImage> current() override {
    if (!usable() || !xfixes_) return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(connection_->get());
    connection_->take_error();
    if (!image) return std::nullopt;
    CursorImage out;
    out.hot_x = image->xhot;
    out.hot_y = image->yhot;
    out.width = image->width;
    out.height = image->height;
    std::size_t count = std::size_t(image->width) * image->height;
    out.argb.resize(count);
    // XFixes hands out each pixel as an unsigned long (8 bytes here) with ARGB in the low 32 bits.
    for (std::size_t i = 0; i < count; ++i) out.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    XFree(image);
    return out;
  }

  std::optional<CursorImage> standard(const std::string& name) override {
    if (!usable()) return std::nullopt;
    Display* dpy = connection_->get();
    XcursorImage* image = XcursorLibraryLoadImage(name.c_str(), XcursorGetTheme(dpy), XcursorGetDefaultSize(dpy));
    if (!image) return std::nullopt;
    CursorImage out;
    out.hot_x = image->xhot;
    out.hot_y = image->yhot;
    out.width = image->width;
    out.height = image->height;
    out.argb.assign(image->pixels, image->pixels + std::size_t(image->width) * image->height);
    XcursorImageDestroy(image);
    return out;
  }

 private:
  bool usable() const { return connection_ && !connection_->broken(); }

  std::unique_ptr<xdisplay::XConnection> connection_;
  bool xfixes_ = false;
};

}  // namespace

std::unique_ptr<CursorSource> make_x11_cursor_source(std::string display_name) {
  return std::make_unique<X11CursorSource>(display_name);
}

}  // namespace molvex_platform::cursor
