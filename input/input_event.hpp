#pragma once
// One remote input as the host session hands it to the input worker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace molvex_input {

// Pointer position relative to the display being shown: x and y in 0..1 from its top-left corner.
struct MouseMove {
  double x = 0;
  double y = 0;
};
// button 0 left, 1 middle, 2 right; clicks is the click count of a press (1, 2 or 3).
struct MouseButton {
  std::uint8_t button = 0;
  bool down = false;
  std::uint8_t clicks = 1;
};
// Scroll amounts as the viewer page measured them (CSS pixels), bounded to +-10000, never both 0.
struct Wheel {
  double dx = 0;
  double dy = 0;
};
// The physical key as the browser names it in KeyboardEvent.code ("KeyA", "ShiftLeft", ...).
struct Key {
  std::string code;
  bool down = false;
};
// A shortcut sent whole: pressed in list order, released in reverse order. A longer one is no
// shortcut and is ignored.
inline constexpr std::size_t kMaxComboKeys = 16;
struct Combo {
  std::vector<std::string> keys;
};
// Release everything the worker holds pressed.
struct ReleaseAll {};

using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key, Combo, ReleaseAll>;

// One message on the worker's queue.
struct InputMsg {
  std::string controller_platform;  // "win", "mac", "linux" or other text; only for the key remap
  double display_x = 0;              // origin of the session's display in global display points
  double display_y = 0;
  double display_width = 0;          // its size in points
  double display_height = 0;
  InputEvent event;
};

// The event's wire tag ("mm", "kd", "combo", ...), short enough for log lines.
std::string_view event_short_name(const InputEvent& event);

}  // namespace molvex_input
