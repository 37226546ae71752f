#pragma once
// Typing a character that no key of the current layout produces: a keycode without symbols is
// given the character's keysym, pressed and released, and later given back its empty mapping.
//
// The restore waits kRestoreDelay: a client translates a key press with the mapping it fetches when
// it handles the MappingNotify, so restoring at once can make a slow client read the old, empty
// mapping. Several spare keycodes are used in turn, so fast text does not remap a key that a client
// may still be translating.
#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/xdisplay/x_connection.hpp"

namespace molvex_platform::injector {

class SpareKeycodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRestoreDelay = std::chrono::milliseconds(100);
  static constexpr std::size_t kMaxSpares = 8;

  explicit SpareKeycodes(xdisplay::XConnection& connection);
  SpareKeycodes(const SpareKeycodes&) = delete;
  SpareKeycodes& operator=(const SpareKeycodes&) = delete;

  // Presses and releases a spare keycode mapped to keysym; false when there is no spare keycode or
  // the server refused the mapping.
  bool type_keysym(KeySym keysym);
  // Gives back the empty mapping of the spares typed at least kRestoreDelay ago (all with force).
  void restore_due(bool force = false);
  std::size_t spare_count() const { return slots_.size(); }
  std::size_t mapped_count() const;

 private:
  struct Slot {
    KeyCode keycode = 0;
    KeySym keysym = NoSymbol;  // NoSymbol: holds its original, empty mapping
    Clock::time_point typed_at;
  };
  void set_mapping(KeyCode keycode, KeySym keysym);

  xdisplay::XConnection& connection_;
  Display* display_;
  int syms_per_keycode_ = 0;
  std::vector<Slot> slots_;
};

// The keysym of a Unicode character: Latin-1 keysyms equal their code points, the rest are
// 0x01000000 + code point. NoSymbol for control characters, surrogates and non-characters.
KeySym keysym_for_character(char32_t ch);

}  // namespace molvex_platform::injector
