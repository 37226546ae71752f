#pragma once
// Releasing held keys and buttons through XTest, shared by the poster, the start-up clean-up and
// the release guard program (header-only: the guard links nothing of the injector). The server
// does not refuse a release of a key or button that its XTest device does not hold (Xorg and Xvfb
// lift it whoever pressed it), so callers release only what they know their host pressed.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/injector/held_input.hpp"

namespace molvex_platform::injector {

// X buttons that can be held (1 left, 2 middle, 3 right; 4-5, the wheel, only for a moment).
inline constexpr unsigned int kHoldableButtons = 5;

// What the server shows held now, from every device: keycodes down and pointer buttons down.
inline HeldInput server_held_input(Display* display) {
  HeldInput held;
  char keymap[32] = {};
  XQueryKeymap(display, keymap);
  for (unsigned int k = 0; k < 256; ++k) held.keys[k] = (keymap[k / 8] >> (k % 8)) & 1;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  for (unsigned int b = 1; b <= kHoldableButtons; ++b) {
    if (mask & (Button1Mask << (b - 1))) held.buttons |= static_cast<std::uint8_t>(1u << (b - 1));
  }
  return held;
}

// Sends a release for every key and button of `held` and flushes; the number of releases sent.
inline unsigned int release_through_xtest(Display* display, const HeldInput& held) {
  unsigned int sent = 0;
  for (unsigned int k = 0; k < 256; ++k) {
    if (!held.keys.test(k)) continue;
    XTestFakeKeyEvent(display, k, False, CurrentTime);
    ++sent;
  }
  for (unsigned int b = 1; b <= 8; ++b) {
    if (!(held.buttons & (1u << (b - 1)))) continue;
    XTestFakeButtonEvent(display, b, False, CurrentTime);
    ++sent;
  }
  XFlush(display);
  return sent;
}

inline HeldInput both_held(const HeldInput& a, const HeldInput& b) {
  HeldInput out;
  out.keys = a.keys & b.keys;
  out.buttons = a.buttons & b.buttons;
  return out;
}

}  // namespace molvex_platform::injector
