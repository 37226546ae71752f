#include "input/desktop_injector.hpp"

#include <limits>

#include "core/base/clock.hpp"

namespace molvex_input {

namespace inj = molvex_platform::injector;

namespace {

// Permission answers are cached this long: asking the desktop on every pointer move is costly.
constexpr std::uint64_t kPermissionCheckInterval_s = 5;

std::int32_t saturating_negate(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

// The flag a modifier key sets while held; Caps Lock toggles and is handled apart.
std::uint64_t modifier_flag(std::uint16_t mac_key_code) {
  switch (mac_key_code) {
    case 54: case 55: return inj::kFlagCommand;
    case 56: case 60: return inj::kFlagShift;
    case 58: case 61: return inj::kFlagAlternate;
    case 59: case 62: return inj::kFlagControl;
    case 63: return inj::kFlagSecondaryFn;
    default: return 0;
  }
}

constexpr std::uint16_t kCapsLock = 57;

}  // namespace

DesktopInjector::DesktopInjector(std::unique_ptr<inj::EventPoster> poster, ClockMs clock_ms)
    : poster_(std::move(poster)), clock_ms_(clock_ms ? std::move(clock_ms) : ClockMs(molvex_core::now_ms)) {}

void DesktopInjector::move_to(double x, double y) {
  last_position_ = inj::Point{x, y};
  inj::PointerEvent event;
  event.position = *last_position_;
  // A move while a button is held is a drag; left wins over right, right over middle.
  if (button_state_[0].held) {
    event.type = inj::PointerEventType::left_mouse_dragged;
    event.button = inj::PointerButton::left;
  } else if (button_state_[2].held) {
    event.type = inj::PointerEventType::right_mouse_dragged;
    event.button = inj::PointerButton::right;
  } else if (button_state_[1].held) {
    event.type = inj::PointerEventType::other_mouse_dragged;
    event.button = inj::PointerButton::center;
  } else {
    event.type = inj::PointerEventType::mouse_moved;
    event.button = inj::PointerButton::left;
  }
  event.flags = modifier_flags_;
  poster_->post_pointer(event);
}

void DesktopInjector::button(std::uint8_t button, bool down, std::uint8_t clicks) {
  if (!last_position_) last_position_ = poster_->pointer_location().value_or(inj::Point{0, 0});
  inj::PointerEvent event;
  event.position = *last_position_;
  std::size_t slot = 0;
  switch (button) {
    case 0:
      event.type = down ? inj::PointerEventType::left_mouse_down : inj::PointerEventType::left_mouse_up;
      event.button = inj::PointerButton::left;
      slot = 0;
      break;
    case 2:
      event.type = down ? inj::PointerEventType::right_mouse_down : inj::PointerEventType::right_mouse_up;
      event.button = inj::PointerButton::right;
      slot = 2;
      break;
    default:
      // Button 1, and any other number the caller let through, is the middle (other) button.
      event.type = down ? inj::PointerEventType::other_mouse_down : inj::PointerEventType::other_mouse_up;
      event.button = inj::PointerButton::center;
      event.button_number = 2;
      slot = 1;
      break;
  }
  ButtonState& state = button_state_[slot];
  std::uint8_t count = 1;
  if (down) {
    count = clicks < 1 ? 1 : (clicks > 3 ? 3 : clicks);
    state = ButtonState{true, count};
  } else {
    // A release repeats the count of its press, so a double click reads press(2), release(2).
    count = state.held ? state.clicks : 1;
    state.held = false;
  }
  event.click_state = count;
  event.flags = modifier_flags_;
  poster_->post_pointer(event);
}

void DesktopInjector::scroll(std::int32_t dx, std::int32_t dy) {
  poster_->post_scroll(inj::ScrollEvent{saturating_negate(dy), saturating_negate(dx), modifier_flags_});
}

void DesktopInjector::key(const KeyDescriptor& descriptor, bool down) {
  if (!descriptor.mac_key_code) return;
  std::uint16_t code = *descriptor.mac_key_code;
  if (code == kCapsLock) {
    if (down) modifier_flags_ ^= inj::kFlagAlphaShift;
  } else if (std::uint64_t flag = modifier_flag(code)) {
    // Left and right keys share one flag: releasing either clears it.
    if (down) {
      modifier_flags_ |= flag;
    } else {
      modifier_flags_ &= ~flag;
    }
  }
  // Flags are updated first: a modifier's own press carries its flag, its release no longer does.
  poster_->post_key(inj::KeyEvent{descriptor.code, code, down, modifier_flags_});
}

std::optional<std::string> DesktopInjector::check_permission() {
  std::uint64_t now = clock_ms_();
  if (last_permission_check_ms_ && (now - *last_permission_check_ms_) / 1000 < kPermissionCheckInterval_s) {
    return std::nullopt;
  }
  last_permission_check_ms_ = now;
  if (poster_->process_trusted()) return std::nullopt;
  return std::string(kNoPermissionText);
}

std::unique_ptr<InputInjector> make_desktop_injector() {
  return std::make_unique<DesktopInjector>(inj::open_event_poster());
}

}  // namespace molvex_input
