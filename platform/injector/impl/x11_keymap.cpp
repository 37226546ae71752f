#include "x11_keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XKBstr.h>

#include <cstring>

namespace molvex_platform::injector {
namespace {

std::string key_name(const char* name) { return std::string(name, strnlen(name, XkbKeyNameLength)); }

}  // namespace

X11Keymap::X11Keymap(Display* display) {
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (!xkb) return;
  if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names &&
      xkb->names->keys) {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      std::string name = key_name(xkb->names->keys[kc].name);
      if (!name.empty()) by_name_.emplace(std::move(name), static_cast<KeyCode>(kc));
    }
    // Aliases ("LMTA" for "LWIN", "MENU" for "COMP") resolve to their real key.
    for (int i = 0; i < xkb->names->num_key_aliases && xkb->names->key_aliases; ++i) {
      const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
      auto real = by_name_.find(key_name(alias.real));
      if (real != by_name_.end()) by_name_.emplace(key_name(alias.alias), real->second);
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
}

std::optional<KeyCode> X11Keymap::keycode(std::string_view xkb_name) const {
  auto it = by_name_.find(xkb_name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace molvex_platform::injector
