#include "platform/injector/testing/x11_event_logger.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace molvex_platform::injector {
namespace {

class XEventLogger final : public X11EventLogger {
 public:
  explicit XEventLogger(Display* display) : display_(display) {
    int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // no window manager needed to place it
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
                            DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  ~XEventLogger() override {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  std::vector<LoggedEvent> wait_for(const std::function<bool(const std::vector<LoggedEvent>&)>& done,
                                    std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (XPending(display_) > 0) read_one();
      if (done(events_) || std::chrono::steady_clock::now() >= deadline) return events_;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void clear() override {
    XSync(display_, False);
    while (XPending(display_) > 0) read_one();
    events_.clear();
  }

  std::optional<std::pair<int, int>> pointer() override {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::nullopt;
    }
    return std::make_pair(rx, ry);
  }

  unsigned int pointer_state() override {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }

  std::vector<unsigned long> keyboard_mapping() override {
    int min_keycode = 0, max_keycode = 0, per = 0;
    XDisplayKeycodes(display_, &min_keycode, &max_keycode);
    int count = max_keycode - min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode), count, &per);
    std::vector<unsigned long> out(syms, syms + static_cast<std::size_t>(count) * per);
    XFree(syms);
    return out;
  }

  std::vector<unsigned long> keysyms_of(unsigned int keycode) override {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per);
    std::vector<unsigned long> out(syms, syms + per);
    XFree(syms);
    return out;
  }

  std::vector<unsigned int> keys_down() override {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    std::vector<unsigned int> out;
    for (unsigned int kc = 0; kc < 256; ++kc) {
      if (keys[kc / 8] & (1 << (kc % 8))) out.push_back(kc);
    }
    return out;
  }

 private:
  void read_one() {
    XEvent event;
    XNextEvent(display_, &event);
    LoggedEvent logged;
    switch (event.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
      case KeyPress:
      case KeyRelease: {
        logged.kind = event.type == KeyPress ? LoggedEvent::Kind::key_press : LoggedEvent::Kind::key_release;
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        logged.detail = event.xkey.keycode;
        logged.keysym = keysym;
        logged.state = event.xkey.state;
        logged.x = event.xkey.x_root;
        logged.y = event.xkey.y_root;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        logged.kind = event.type == ButtonPress ? LoggedEvent::Kind::button_press : LoggedEvent::Kind::button_release;
        logged.detail = event.xbutton.button;
        logged.state = event.xbutton.state;
        logged.x = event.xbutton.x_root;
        logged.y = event.xbutton.y_root;
        break;
      case MotionNotify:
        logged.kind = LoggedEvent::Kind::motion;
        logged.state = event.xmotion.state;
        logged.x = event.xmotion.x_root;
        logged.y = event.xmotion.y_root;
        break;
      default:
        return;
    }
    events_.push_back(logged);
  }

  Display* display_;
  Window window_ = 0;
  std::vector<LoggedEvent> events_;
};

}  // namespace

std::unique_ptr<X11EventLogger> X11EventLogger::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<XEventLogger>(display);
}

}  // namespace molvex_platform::injector
