/*
 * Reads cursor images from an X server over one connection: the cursor shown now through XFixes, a
 * theme's named cursor through Xcursor, and a core cursor-font shape drawn on the server and read
 * back. Each answer becomes a CursorImage of premultiplied ARGB rows, and every method answers
 * none once the connection is missing or broken. The cursor font is loaded by the first core_glyph
 * call and kept, freed before the connection closes.
 */
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
    // XFixes is checked once here; without it current() answers none while the theme and core-font
    // paths still work.
    xfixes_ = connection_ && XFixesQueryExtension(connection_->get(), &event_base, &error_base);
  }

  std::optional<CursorImage> current() override {
    if (!usable() || !xfixes_) return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(connection_->get());
    // Any error the request left is taken and dropped; a null image alone decides the answer.
    connection_->take_error();
    if (!image) return std::nullopt;
    CursorImage out;
    out.hot_x = image->xhot;
    out.hot_y = image->yhot;
    out.width = image->width;
    out.height = image->height;
    // Multiplied in size_t, so a large width times height does not overflow.
    std::size_t count = std::size_t(image->width) * image->height;
    out.argb.resize(count);
    // XFixes hands out each pixel as an unsigned long (8 bytes here) with ARGB in the low 32 bits.
    for (std::size_t i = 0; i < count; ++i) out.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    XFree(image);
    return out;
  }

  std::optional<CursorImage> core_glyph(unsigned shape) override {
    // Above 254 the mask glyph, shape + 1, would not fit the single byte drawn below.
    if (!usable() || shape > 254) return std::nullopt;
    Display* dpy = connection_->get();
    // Loaded once and kept; a failed load stays null and is tried again on the next call.
    if (!cursor_font_) cursor_font_ = std::unique_ptr<XFontStruct, FontFree>(XLoadQueryFont(dpy, "cursor"), FontFree{dpy});
    connection_->take_error();
    XFontStruct* font = cursor_font_.get();
    if (!font) return std::nullopt;
    auto metrics = [font](unsigned c) -> const XCharStruct* {
      // Only single-byte fonts are read; with per_char null every glyph shares max_bounds.
      if (font->min_byte1 != 0 || c < font->min_char_or_byte2 || c > font->max_char_or_byte2) return nullptr;
      return font->per_char ? &font->per_char[c - font->min_char_or_byte2] : &font->max_bounds;
    };
    // The server lays a glyph cursor out by its mask glyph (the next one): the box its ink takes,
    // the hot spot at the glyph's origin. Its image is opaque where the mask is set.
    const XCharStruct* mask = metrics(shape + 1);
    const XCharStruct* source = metrics(shape);
    if (!mask || !source) return std::nullopt;
    // For example lbearing -3, rbearing 9, ascent 10 and descent 2 give a 12 x 12 box with the hot
    // spot at (3, 10), where the glyph's origin lands when drawn there.
    const int width = mask->rbearing - mask->lbearing, height = mask->ascent + mask->descent;
    if (width <= 0 || height <= 0 || width > 256 || height > 256) return std::nullopt;
    const int hot_x = mask->lbearing > 0 ? 0 : -mask->lbearing, hot_y = mask->ascent;
    auto bits = [&](unsigned c) { return draw_glyph(dpy, font, c, width, height, hot_x, hot_y); };
    const std::vector<bool> mask_bits = bits(shape + 1), source_bits = bits(shape);
    // One failed draw or pending error rejects the whole shape.
    if (connection_->take_error() || mask_bits.empty() || source_bits.empty()) return std::nullopt;
    CursorImage out;
    out.hot_x = hot_x;
    out.hot_y = hot_y;
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    out.argb.resize(mask_bits.size());
    for (std::size_t i = 0; i < mask_bits.size(); ++i) {
      // Pixels outside the mask stay zero, fully transparent; inside they are opaque black where
      // the source glyph is set, white elsewhere.
      if (mask_bits[i]) out.argb[i] = source_bits[i] ? 0xFF000000u : 0xFFFFFFFFu;
    }
    return out;
  }

  std::optional<CursorImage> standard(const std::string& name) override {
    if (!usable()) return std::nullopt;
    Display* dpy = connection_->get();
    // Looked up in the display's current theme at its default size; null when the theme has no
    // cursor of that name.
    XcursorImage* image = XcursorLibraryLoadImage(name.c_str(), XcursorGetTheme(dpy), XcursorGetDefaultSize(dpy));
    if (!image) return std::nullopt;
    CursorImage out;
    out.hot_x = image->xhot;
    out.hot_y = image->yhot;
    out.width = image->width;
    out.height = image->height;
    // Xcursor's pixels are already 32-bit ARGB, so they are copied as they are, unlike XFixes'
    // wider ones.
    out.argb.assign(image->pixels, image->pixels + std::size_t(image->width) * image->height);
    XcursorImageDestroy(image);
    return out;
  }

 private:
  bool usable() const { return connection_ && !connection_->broken(); }

  // Glyph `c` drawn at (x, y) into a width x height bitmap, read back row by row; empty on failure.
  static std::vector<bool> draw_glyph(Display* dpy, XFontStruct* font, unsigned c, int width, int height, int x, int y) {
    std::vector<bool> out;
    // A depth-1 pixmap is cleared to 0, the glyph drawn in 1, then read back as one plane, so each
    // pixel reads as set or not.
    Pixmap pixmap = XCreatePixmap(dpy, DefaultRootWindow(dpy), unsigned(width), unsigned(height), 1);
    GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
    XSetFont(dpy, gc, font->fid);
    XSetForeground(dpy, gc, 0);
    XFillRectangle(dpy, pixmap, gc, 0, 0, unsigned(width), unsigned(height));
    XSetForeground(dpy, gc, 1);
    const char ch = char(c);
    XDrawString(dpy, pixmap, gc, x, y, &ch, 1);
    if (XImage* image = XGetImage(dpy, pixmap, 0, 0, unsigned(width), unsigned(height), 1, XYPixmap)) {
      out.resize(std::size_t(width) * std::size_t(height));
      for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) out[std::size_t(row) * width + col] = XGetPixel(image, col, row) != 0;
      }
      XDestroyImage(image);
    }
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pixmap);
    return out;
  }

  struct FontFree {
    Display* dpy;
    void operator()(XFontStruct* f) const { XFreeFont(dpy, f); }
  };

  std::unique_ptr<xdisplay::XConnection> connection_;
  bool xfixes_ = false;
  // Declared after the connection: freed before it closes.
  std::unique_ptr<XFontStruct, FontFree> cursor_font_{nullptr, FontFree{nullptr}};
};

}  // namespace

// A source is made even when the display cannot be opened; its answers are then none.
std::unique_ptr<CursorSource> make_x11_cursor_source(std::string display_name) {
  return std::make_unique<X11CursorSource>(display_name);
}

}  // namespace molvex_platform::cursor
