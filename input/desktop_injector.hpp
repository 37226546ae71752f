#pragma once
// The injector over a desktop event poster. It keeps the state that makes synthetic events
// believable: which buttons it holds (drags instead of moves, and matching click counts on
// releases), modifier flags from its own key presses, and the last pointer position. All of it is
// what this session sent; the local user's keyboard is not consulted.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/input_injector.hpp"
#include "platform/injector/event_poster.hpp"

namespace molvex_input {

inline constexpr const char* kNoPermissionText = "被控端未授予「辅助功能」权限，无法控制鼠标键盘";

class DesktopInjector final : public InputInjector {
 public:
  using ClockMs = std::function<std::uint64_t()>;
  // clock_ms defaults to the process's monotonic now_ms.
  explicit DesktopInjector(std::unique_ptr<molvex_platform::injector::EventPoster> poster, ClockMs clock_ms = {});

  void move_to(double x, double y) override;
  void button(std::uint8_t button, bool down, std::uint8_t clicks) override;
  void scroll(std::int32_t dx, std::int32_t dy) override;
  void key(const KeyDescriptor& descriptor, bool down) override;
  std::optional<std::string> check_permission() override;

  std::uint64_t modifier_flags() const { return modifier_flags_; }

 private:
  struct ButtonState {
    bool held = false;
    std::uint8_t clicks = 0;
  };

  std::unique_ptr<molvex_platform::injector::EventPoster> poster_;
  ClockMs clock_ms_;
  std::optional<molvex_platform::injector::Point> last_position_;
  std::optional<std::uint64_t> last_permission_check_ms_;
  std::uint64_t modifier_flags_ = 0;
  std::array<ButtonState, 3> button_state_{};  // left, middle, right (DOM numbering)
};

}  // namespace molvex_input
