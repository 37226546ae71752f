#pragma once
// Posting synthetic mouse, wheel and keyboard events on this machine's desktop. The records carry
// everything a desktop event can hold (the event type, click state, modifier flags), so the
// injector's bookkeeping is the same on every desktop; a backend uses what its system can express.
// The X11 backend (XTest) derives click counts from timing and modifiers from the keys it pressed,
// and ignores those fields. No X11 types here: callers include only this header.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace molvex_platform::injector {

// Modifier flags carried by every event (the values of the desktop's event flag masks).
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;   // Caps Lock
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;    // Option / Alt
inline constexpr std::uint64_t kFlagCommand = 0x100000;     // Command / Super
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

enum class PointerEventType {
  mouse_moved,
  left_mouse_down,
  left_mouse_up,
  right_mouse_down,
  right_mouse_up,
  other_mouse_down,
  other_mouse_up,
  left_mouse_dragged,
  right_mouse_dragged,
  other_mouse_dragged,
};
enum class PointerButton { left, right, center };

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct PointerEvent {
  PointerEventType type = PointerEventType::mouse_moved;
  Point position;                            // global display points
  PointerButton button = PointerButton::left;
  std::int64_t click_state = 0;              // 1, 2, 3 on presses and releases; 0 on moves
  std::optional<std::int64_t> button_number; // set to 2 for the middle button
  std::uint64_t flags = 0;
  bool operator==(const PointerEvent&) const = default;
};

// Pixel-unit wheel event. wheel1 is vertical, positive scrolls up; wheel2 horizontal, positive left.
struct ScrollEvent {
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::uint64_t flags = 0;
  bool operator==(const ScrollEvent&) const = default;
};

struct KeyEvent {
  std::string code;           // DOM code of the physical key ("KeyA"); backends map it to their keys
  std::uint16_t mac_key_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual void post_pointer(const PointerEvent& event) = 0;
  virtual void post_scroll(const ScrollEvent& event) = 0;
  virtual void post_key(const KeyEvent& event) = 0;
  // Types one character that may have no key on the current layout (CJK text). False when the
  // character cannot be typed.
  virtual bool type_character(char32_t ch) = 0;
  // The pointer's current position in global display points; none when it cannot be read.
  virtual std::optional<Point> pointer_location() = 0;
  // Whether this process may inject events at all (the desktop otherwise drops them).
  virtual bool process_trusted() = 0;
};

// The poster for this desktop: XTest on the X display named by DISPLAY. Never null; when the
// display cannot be opened or lacks XTEST, it posts nothing and reports itself untrusted. What it
// holds pressed is released when it is destroyed, and by its release guard (molvex-input-guard,
// beside the program) when the process dies first.
std::unique_ptr<EventPoster> open_event_poster();

// Where the posters' release guards keep what is held (the program's data folder), for
// release_input_left_held at the next start; empty (the default): no record is kept. Posters
// opened afterwards use it.
void set_held_input_record_folder(std::filesystem::path folder);

// Why keys held remotely may stay held should the host die (the release guard cannot be kept
// running): the host's user is told.
enum class GuardTrouble {
  killed_repeatedly,  // something kills every guard as it starts
  server_identity,    // a client changed or removed the X server's identity (put back at the next input)
  cannot_work,        // the guard exits by itself (no display or XTEST for it)
};
// The notice the posters opened afterwards give their guards; called on a guard's watcher thread,
// once a lapse; it must only queue.
void set_input_guard_notice(std::function<void(GuardTrouble)> notice);

// For the program's start: lifts, through XTest, what a host that died with its release guard had
// recorded as held in `record_folder` on this very X server (not an earlier one of the same display
// number), and only what the server still shows held; the records go, applied or not. The server does not refuse an XTest release of a key pressed elsewhere (the user's keyboard,
// another XTest client), so nothing else is touched. How many keys and buttons went up (0 without
// a record or a display).
std::size_t release_input_left_held(const std::filesystem::path& record_folder = {});

}  // namespace molvex_platform::injector
