// Runs under tests/tools/with-xvfb; the cursor theme is the system's (Adwaita).
#include "platform/cursor/cursor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

// Before the X headers: X.h defines CursorShape as a macro.
#include "media/cursor_shape.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace {

// A full-screen window under the pointer whose cursor the test sets.
class CursorTestWindow {
 public:
  CursorTestWindow() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, win_);
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, 500, 400);
    XSync(dpy_, False);
  }
  ~CursorTestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* get() { return dpy_; }
  void use(Cursor cursor) {
    XDefineCursor(dpy_, win_, cursor);
    XSync(dpy_, False);
  }
  void use_theme(const char* name) { use(XcursorLibraryLoadCursor(dpy_, name)); }

 private:
  Display* dpy_;
  Window win_ = 0;
};

// 16x16 bitmap cursor, hot spot (3, 5): left half foreground (red), right half background (blue),
// bottom four rows masked out.
Cursor bitmap_cursor(Display* dpy) {
  char source_bits[32] = {}, mask_bits[32] = {};
  for (int row = 0; row < 16; ++row) {
    source_bits[row * 2] = char(0xFF);  // bits are least significant first: x 0..7 set
    if (row < 12) mask_bits[row * 2] = mask_bits[row * 2 + 1] = char(0xFF);
  }
  Window root = DefaultRootWindow(dpy);
  Pixmap source = XCreateBitmapFromData(dpy, root, source_bits, 16, 16);
  Pixmap mask = XCreateBitmapFromData(dpy, root, mask_bits, 16, 16);
  XColor red{}, blue{};
  red.red = 0xFFFF;
  blue.blue = 0xFFFF;
  return XCreatePixmapCursor(dpy, source, mask, &red, &blue, 3, 5);
}

TEST(X11Cursor, ReadsTheImageNarrowingEachPixel) {
  CursorTestWindow window;
  ASSERT_TRUE(window.get());
  window.use(bitmap_cursor(window.get()));

  auto cursors = molvex_platform::cursor::make_x11_cursor_source();
  auto image = cursors->current();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(image->height, 16u);
  EXPECT_EQ(image->hot_x, 3.0);
  EXPECT_EQ(image->hot_y, 5.0);
  ASSERT_EQ(image->argb.size(), 256u);
  EXPECT_EQ(image->argb[2 * 16 + 1], 0xFFFF0000u);   // foreground
  EXPECT_EQ(image->argb[2 * 16 + 12], 0xFF0000FFu);  // background
  EXPECT_EQ(image->argb[14 * 16 + 1], 0u);           // masked out: transparent
}

TEST(X11Cursor, ThemeCursorsMapToCssNames) {
  CursorTestWindow window;
  ASSERT_TRUE(window.get());
  auto cursors = molvex_platform::cursor::make_x11_cursor_source();
  molvex_media::StandardCursorTable table;
  struct Case {
    const char* theme_name;
    const char* css;
  };
  const Case cases[] = {{"left_ptr", "arrow"},  {"xterm", "text"},     {"text", "text"},  // CSS-named alias
                        {"grabbing", "move"},   {"openhand", "move"},  {"hand2", "hand"},
                        {"not-allowed", "not-allowed"}, {"top_right_corner", "nesw-resize"}};
  for (const auto& c : cases) {
    window.use_theme(c.theme_name);
    EXPECT_EQ(molvex_media::cursor_snapshot(table, *cursors), c.css) << c.theme_name;
  }
  EXPECT_FALSE(table.shape_sync_off);
  // A cursor that matches no standard one in hot spot and size.
  window.use(bitmap_cursor(window.get()));
  EXPECT_EQ(molvex_media::cursor_snapshot(table, *cursors), "arrow");
}

// Programs that take their cursors from the core cursor font themselves (an xterm's I-beam, in the
// colours the user gave it) show shapes the desktop has no name for: they are told by where they are
// opaque, as the font draws them.
TEST(X11Cursor, CoreFontCursorsMapToCssNames) {
  // Xcursor would swap the theme's image in for a cursor font glyph; a program without it (or a
  // desktop without a theme) shows the glyph itself.
  setenv("XCURSOR_CORE", "1", 1);
  struct Unset {
    ~Unset() { unsetenv("XCURSOR_CORE"); }
  } unset;
  CursorTestWindow window;
  ASSERT_TRUE(window.get());
  Display* dpy = window.get();
  Font font = XLoadFont(dpy, "cursor");
  auto cursors = molvex_platform::cursor::make_x11_cursor_source();
  molvex_media::StandardCursorTable table;
  struct Case {
    unsigned glyph;
    const char* css;
  };
  const Case cases[] = {{152, "text"}, {60, "hand"}, {108, "ew-resize"}, {116, "ns-resize"}, {52, "move"},
                        {150, "wait"}, {134, "nwse-resize"}, {68, "arrow"}};
  XColor red{}, white{};
  red.red = 0xFFFF;
  white.red = white.green = white.blue = 0xFFFF;
  for (const auto& c : cases) {
    window.use(XCreateGlyphCursor(dpy, font, font, c.glyph, c.glyph + 1, &red, &white));
    EXPECT_EQ(molvex_media::cursor_snapshot(table, *cursors), c.css) << "glyph " << c.glyph;
  }
  EXPECT_EQ(table.glyph_entries.size(), molvex_media::core_cursor_glyphs().size());
}

TEST(X11Cursor, NoDisplayMeansNoShapes) {
  auto cursors = molvex_platform::cursor::make_x11_cursor_source(":999");
  molvex_media::StandardCursorTable table;
  EXPECT_EQ(molvex_media::cursor_snapshot(table, *cursors), std::nullopt);
  EXPECT_TRUE(table.shape_sync_off);
}

}  // namespace
