#include "spare_keycodes.hpp"

#include <X11/extensions/XTest.h>

#include <algorithm>

#include "core/base/log.hpp"

namespace molvex_platform::injector {

KeySym keysym_for_character(char32_t ch) {
  if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) return NoSymbol;
  if (ch <= 0xff) return static_cast<KeySym>(ch);
  if ((ch >= 0xd800 && ch <= 0xdfff) || ch > 0x10ffff) return NoSymbol;
  return static_cast<KeySym>(0x01000000u | ch);
}

SpareKeycodes::SpareKeycodes(xdisplay::XConnection& connection)
    : connection_(connection), display_(connection.get()) {
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display_, &min_keycode, &max_keycode);
  int count = max_keycode - min_keycode + 1;
  if (count <= 0) return;
  KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode), count, &syms_per_keycode_);
  if (!syms) return;
  // From the top down: the highest keycodes are the least likely to exist on a real keyboard.
  for (int kc = max_keycode; kc >= min_keycode && slots_.size() < kMaxSpares; --kc) {
    const KeySym* row = syms + static_cast<std::size_t>(kc - min_keycode) * syms_per_keycode_;
    if (std::all_of(row, row + syms_per_keycode_, [](KeySym s) { return s == NoSymbol; })) {
      slots_.push_back(Slot{static_cast<KeyCode>(kc)});
    }
  }
  XFree(syms);
}

void SpareKeycodes::set_mapping(KeyCode keycode, KeySym keysym) {
  // Only the first group's two levels: a key with one group keeps its symbol in every group and
  // with Shift held.
  std::vector<KeySym> row(static_cast<std::size_t>(syms_per_keycode_), NoSymbol);
  if (keysym != NoSymbol) {
    row[0] = keysym;
    if (row.size() > 1) row[1] = keysym;
  }
  XChangeKeyboardMapping(display_, keycode, syms_per_keycode_, row.data(), 1);
}

bool SpareKeycodes::type_keysym(KeySym keysym) {
  if (slots_.empty() || keysym == NoSymbol || syms_per_keycode_ <= 0) return false;
  auto now = Clock::now();
  auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.keysym == keysym; });
  if (slot == slots_.end()) {
    // A free spare, else the one typed longest ago.
    slot = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
      if ((a.keysym == NoSymbol) != (b.keysym == NoSymbol)) return a.keysym == NoSymbol;
      return a.typed_at < b.typed_at;
    });
    // The server must hold the new mapping before the press reaches any client; a refused
    // mapping leaves the key as it was, and pressing it would type something else.
    if (auto error = connection_.trap_errors([&] { set_mapping(slot->keycode, keysym); })) {
      molvex_core::log::warn("molvex_platform::injector", "[input] 空闲键码映射字符失败：{}", *error);
      return false;
    }
    slot->keysym = keysym;
  }
  slot->typed_at = now;
  XTestFakeKeyEvent(display_, slot->keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_, slot->keycode, False, CurrentTime);
  XFlush(display_);
  return true;
}

void SpareKeycodes::restore_due(bool force) {
  auto now = Clock::now();
  bool changed = false;
  for (Slot& slot : slots_) {
    if (slot.keysym == NoSymbol) continue;
    if (!force && now - slot.typed_at < kRestoreDelay) continue;
    set_mapping(slot.keycode, NoSymbol);
    slot.keysym = NoSymbol;
    changed = true;
  }
  if (changed) XSync(display_, False);
}

std::size_t SpareKeycodes::mapped_count() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.keysym != NoSymbol; }));
}

}  // namespace molvex_platform::injector
