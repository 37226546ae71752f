/*
 * Gives each input event its short wire tag for log lines by visiting the variant with one
 * overload per alternative; button and key events pick a press or release tag from down.
 */
#include "input/input_event.hpp"

namespace molvex_input {

std::string_view event_short_name(const InputEvent& event) {
  struct Name {
    std::string_view operator()(const MouseMove&) const { return "mm"; }
    std::string_view operator()(const MouseButton& e) const { return e.down ? "md" : "mu"; }
    std::string_view operator()(const Wheel&) const { return "wh"; }
    std::string_view operator()(const Key& e) const { return e.down ? "kd" : "ku"; }
    std::string_view operator()(const Combo&) const { return "combo"; }
    std::string_view operator()(const ReleaseAll&) const { return "release-all"; }
  };
  return std::visit(Name{}, event);
}

}  // namespace molvex_input
