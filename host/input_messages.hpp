#pragma once
// The viewer's pointer, wheel and key messages, checked and normalised: late pointer moves are
// dropped, the platform that governs the key remap is chosen, and the worker's message is built
// with the geometry of the display being shown. Pure: the session hands the result to its worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "input/input_event.hpp"
#include "media/display_info.hpp"

namespace molvex_host {

// The move bookkeeping of one session; the three counters are logged at its cleanup.
struct InputMoveState {
  double last_move_seq = 0;
  std::uint64_t moves_via_input = 0;
  std::uint64_t moves_via_ctrl = 0;
  std::uint64_t moves_dropped_late = 0;
  std::uint64_t dropped_full = 0;  // events the input worker's queue had no room for
};

// The event a message stands for, or none (not an object, an unknown "t", a bad field, a late
// move). Counts and sequences moves in `state`.
std::optional<molvex_input::InputEvent> input_event_from_message(InputMoveState& state,
                                                                 const nlohmann::ordered_json& message,
                                                                 bool from_input_channel);

// The platform that governs the key remap: for a Combo the message's "fromPlatform" (at most 16
// characters, not empty) before the session's controller platform, for everything else the
// reverse.
std::string input_platform(const molvex_input::InputEvent& event, const nlohmann::ordered_json& message,
                           std::string_view controller_platform);

// The worker's message: the event with the chosen platform and the display's origin and size.
molvex_input::InputMsg input_msg_for(molvex_input::InputEvent event, std::string platform,
                                     const molvex_media::DisplayInfo& display);

}  // namespace molvex_host
