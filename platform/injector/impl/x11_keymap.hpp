#pragma once
// The X server's keycodes by XKB key name ("AC01"), read once when the injector opens. Names and
// aliases come from the keymap's keycodes section, which layout changes leave alone.
#include <X11/Xlib.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_platform::injector {

class X11Keymap {
 public:
  explicit X11Keymap(Display* display);
  std::optional<KeyCode> keycode(std::string_view xkb_name) const;
  bool empty() const { return by_name_.empty(); }

 private:
  std::map<std::string, KeyCode, std::less<>> by_name_;
};

}  // namespace molvex_platform::injector
