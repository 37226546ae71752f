// The XTest backend of the event poster: the only place that turns desktop events into X requests.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/base/log.hpp"
#include "platform/injector/event_poster.hpp"
#include "platform/injector/wheel_accumulator.hpp"
#include "platform/injector/xkb_key_names.hpp"
#include "spare_keycodes.hpp"
#include "x11_errors.hpp"
#include "x11_keymap.hpp"

namespace molvex_platform::injector {
namespace {

constexpr std::string_view kLogTarget = "molvex_platform::injector";

// A wheel event becomes one X button press and release per click; the viewer's deltas stay within
// 10000 px (about 208 clicks), so anything beyond this is a bad value, not a fast wheel.
constexpr std::int64_t kMaxClicksPerEvent = 256;

int round_to_int(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));  // X coordinates are 16-bit
}

class X11Poster final : public EventPoster {
 public:
  explicit X11Poster(Display* display) : display_(display) {
    if (!display_) return;
    watch_x_errors(display_);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
    if (!has_xtest_) {
      molvex_core::log::warn(kLogTarget, "[input] X 显示没有 XTEST 扩展，无法注入键盘鼠标");
      return;
    }
    // Injected input must get through while another client holds a server grab.
    XTestGrabControl(display_, True);
    keymap_ = std::make_unique<X11Keymap>(display_);
    spares_ = std::make_unique<SpareKeycodes>(display_);
  }

  ~X11Poster() override {
    if (!display_) return;
    if (spares_) spares_->restore_due(true);
    XSync(display_, False);
    unwatch_x_errors(display_);
    XCloseDisplay(display_);
  }

  void post_pointer(const PointerEvent& event) override {
    if (!ready()) return;
    int x = round_to_int(event.position.x), y = round_to_int(event.position.y);
    // A button event goes where the desktop event says, as a real click at that point would.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    if (auto button = x_button(event.type)) {
      XTestFakeButtonEvent(display_, button->number, button->press, CurrentTime);
    }
    XFlush(display_);
  }

  void post_scroll(const ScrollEvent& event) override {
    if (!ready()) return;
    press_wheel(vertical_.add(event.wheel1), 4, 5);
    press_wheel(horizontal_.add(event.wheel2), 6, 7);
    XFlush(display_);
  }

  void post_key(const KeyEvent& event) override {
    if (!ready()) return;
    auto name = xkb_key_name(event.code);
    if (!name) return;
    auto keycode = keymap_->keycode(*name);
    if (!keycode) return;
    XTestFakeKeyEvent(display_, *keycode, event.down ? True : False, CurrentTime);
    XFlush(display_);
  }

  bool type_character(char32_t ch) override {
    if (!has_xtest_ || !spares_) return false;
    return spares_->type_keysym(keysym_for_character(ch));
  }

  std::optional<Point> pointer_location() override {
    if (!display_) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &win_x, &win_y,
                       &mask)) {
      return std::nullopt;
    }
    return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

  bool process_trusted() override { return display_ && has_xtest_; }

 private:
  struct XButton {
    unsigned int number;
    Bool press;
  };

  static std::optional<XButton> x_button(PointerEventType type) {
    switch (type) {
      case PointerEventType::left_mouse_down: return XButton{1, True};
      case PointerEventType::left_mouse_up: return XButton{1, False};
      case PointerEventType::other_mouse_down: return XButton{2, True};
      case PointerEventType::other_mouse_up: return XButton{2, False};
      case PointerEventType::right_mouse_down: return XButton{3, True};
      case PointerEventType::right_mouse_up: return XButton{3, False};
      default: return std::nullopt;
    }
  }

  // Every posting entry point first gives back spare keycodes whose typing is long enough ago.
  bool ready() {
    if (!has_xtest_) return false;
    spares_->restore_due();
    return true;
  }

  void press_wheel(std::int64_t clicks, unsigned int positive_button, unsigned int negative_button) {
    unsigned int button = clicks > 0 ? positive_button : negative_button;
    std::int64_t n = std::min(clicks < 0 ? -clicks : clicks, kMaxClicksPerEvent);
    for (std::int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
  }

  Display* display_;
  bool has_xtest_ = false;
  std::unique_ptr<X11Keymap> keymap_;
  std::unique_ptr<SpareKeycodes> spares_;
  WheelAccumulator vertical_;
  WheelAccumulator horizontal_;
};

}  // namespace

std::unique_ptr<EventPoster> open_event_poster() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) molvex_core::log::warn(kLogTarget, "[input] 无法打开 X 显示，无法注入键盘鼠标");
  return std::make_unique<X11Poster>(display);
}

}  // namespace molvex_platform::injector
