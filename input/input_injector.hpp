#pragma once
// What the input worker acts on the desktop through. One injector per worker, used only by its
// thread, so it holds no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/key_code.hpp"

namespace molvex_input {

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Global display points.
  virtual void move_to(double x, double y) = 0;
  // button 0 left, 1 middle, 2 right; clicks is the click count of a press.
  virtual void button(std::uint8_t button, bool down, std::uint8_t clicks) = 0;
  // Pixels, in the viewer's directions (positive dy scrolls down, positive dx right).
  virtual void scroll(std::int32_t dx, std::int32_t dy) = 0;
  virtual void key(const KeyDescriptor& descriptor, bool down) = 0;
  // None when injection is allowed; else the notice text for the viewer.
  virtual std::optional<std::string> check_permission() = 0;
};

using InjectorFactory = std::function<std::unique_ptr<InputInjector>()>;

// The injector for this machine's desktop (XTest on X11).
std::unique_ptr<InputInjector> make_desktop_injector();

}  // namespace molvex_input
