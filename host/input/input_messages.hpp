#pragma once
// The viewer's pointer, wheel and key messages, checked and normalised: late pointer moves are
// dropped, the platform that governs the key remap is chosen, and the worker's message is built
// with the geometry of the display being shown. Pure: the session hands the result to its worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/input_event.hpp"
#include "media/display_info.hpp"

namespace molvex_host {

// The move bookkeeping of one session; the three counters are logged at its cleanup.
//
// Where a click, a drag or a wheel step acts: the viewer sends each one's position on ctrl (ordered,
// reliable) just before it, but plain moves go on "input" (unordered) and may overtake that
// position, which is then dropped as late, or move the pointer away before the press arrives. So
// the last move seen on ctrl is remembered as the position of the ctrl message that follows it; a
// press, release or wheel step acts there, and once no button is held the pointer goes back to the
// newest move. Moves from "input" that come while a button is held were sent after its release
// (the viewer moves on ctrl while one is held): they wait for it.
struct InputMoveState {
  double last_move_seq = 0;
  std::uint64_t moves_via_input = 0;
  std::uint64_t moves_via_ctrl = 0;
  std::uint64_t moves_dropped_late = 0;
  std::uint64_t dropped_full = 0;  // events the input worker's queue had no room for

  std::optional<molvex_input::MouseMove> ctrl_anchor;  // the last move on ctrl, for the next ctrl message only
  std::optional<molvex_input::MouseMove> pointer;      // where the last move handed on put the pointer
  std::optional<molvex_input::MouseMove> newest;       // the newest move accepted, handed on or not
  std::uint8_t buttons_down = 0;                       // one bit per button pressed and not released
};

// What a message makes the worker do, in order: nothing (not an object, an unknown "t", a bad
// field, a late move), its event, or a press, release or wheel step with the moves that put it
// where the user made it. Counts and sequences moves in `state`.
std::vector<molvex_input::InputEvent> input_events_from_message(InputMoveState& state,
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
