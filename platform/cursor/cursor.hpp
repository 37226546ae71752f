#pragma once
// Cursor images: the one the desktop shows now, and the standard ones of the cursor theme, in one
// comparable form. No X11 types here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace molvex_platform::cursor {

struct CursorImage {
  double hot_x = 0, hot_y = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied ARGB, row by row
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The cursor shown now; none when it cannot be read.
  virtual std::optional<CursorImage> current() = 0;
  // The theme's cursor of that name at the desktop's cursor size; none when the theme lacks it.
  virtual std::optional<CursorImage> standard(const std::string& name) = 0;
  // The X core cursor font's shape `shape` (its even glyph number, as in X11/cursorfont.h) as the
  // server shows it, in black on white: programs that use the core font directly (an xterm's
  // I-beam) show these, and the desktop gives them no name. None when it cannot be drawn.
  virtual std::optional<CursorImage> core_glyph(unsigned shape) {
    (void)shape;
    return std::nullopt;
  }
};

// What may have changed about the pointer since the last look.
struct CursorActivity {
  bool moved = false;  // the pointer moved (any device, injected motion too)
  bool shape = false;  // the cursor shown changed
};

// Tells a reader of the pointer when looking is worth it, so a still pointer costs no polling.
// One thread at a time.
class CursorWatch {
 public:
  virtual ~CursorWatch() = default;
  // Waits until the pointer may have moved or the cursor changed since the last call, at most
  // `timeout`; returns at once on a stop. None when nothing was reported (a pointer moved by a
  // program's warp is not reported: look now and then anyway). Reports may coalesce.
  virtual std::optional<CursorActivity> wait(std::chrono::milliseconds timeout, std::stop_token stop) = 0;
};

// XInput 2 raw motion and XFixes cursor notes on the X display `display_name` (empty: $DISPLAY);
// none when the server cannot report them.
std::unique_ptr<CursorWatch> make_x11_cursor_watch(std::string display_name = {});

// XFixes and Xcursor on the X display `display_name` (empty: $DISPLAY). Without a display every
// answer is none.
std::unique_ptr<CursorSource> make_x11_cursor_source(std::string display_name = {});

}  // namespace molvex_platform::cursor
