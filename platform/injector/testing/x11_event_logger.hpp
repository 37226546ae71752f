#pragma once
// A test window that sees what the X server delivers: an unmanaged window over the whole screen,
// holding the input focus, logging key, button and motion events. It speaks X through its own
// connection, so it observes injected input the way any other client would.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace molvex_platform::injector {

struct LoggedEvent {
  enum class Kind { key_press, key_release, button_press, button_release, motion };
  Kind kind = Kind::motion;
  unsigned int detail = 0;     // keycode or button number
  unsigned long keysym = 0;    // for keys: the keysym as the client translates it (state included)
  unsigned int state = 0;      // modifier and button mask before the event
  int x = 0;                   // root coordinates
  int y = 0;
};

class X11EventLogger {
 public:
  // None when the display named by DISPLAY cannot be opened.
  static std::unique_ptr<X11EventLogger> open();
  virtual ~X11EventLogger() = default;

  // Reads events until done(all events so far) holds or the timeout passes; returns the events.
  virtual std::vector<LoggedEvent> wait_for(const std::function<bool(const std::vector<LoggedEvent>&)>& done,
                                            std::chrono::milliseconds timeout) = 0;
  // Forgets the events read so far.
  virtual void clear() = 0;
  // The pointer's root position.
  virtual std::optional<std::pair<int, int>> pointer() = 0;
  // Every keysym of every keycode, as the server holds them now.
  virtual std::vector<unsigned long> keyboard_mapping() = 0;
  // The keysyms of one keycode, as the server holds them now.
  virtual std::vector<unsigned long> keysyms_of(unsigned int keycode) = 0;
  // Keycodes the server sees held down.
  virtual std::vector<unsigned int> keys_down() = 0;
  // The modifier and button mask of the pointer now.
  virtual unsigned int pointer_state() = 0;
};

// The X modifier mask bits tests look for.
inline constexpr unsigned int kXShiftMask = 1u << 0;
inline constexpr unsigned int kXControlMask = 1u << 2;
inline constexpr unsigned int kXButton1Mask = 1u << 8;

}  // namespace molvex_platform::injector
