#pragma once
// The host side of the viewer's pointer, wheel and key messages: each is checked and normalised,
// late pointer moves are dropped, the platform that governs the key remap is chosen, and the result
// goes to the session's input worker with the geometry of the display being shown.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "input/input_event.hpp"
#include "input/input_queue.hpp"
#include "media/display_info.hpp"

namespace molvex_host {

// The move bookkeeping of one session; the three counters are logged at its cleanup.
struct InputForwardState {
  double last_move_seq = 0;
  std::uint64_t moves_via_input = 0;
  std::uint64_t moves_via_ctrl = 0;
  std::uint64_t moves_dropped_late = 0;
};

// The event a message stands for, or none (not an object, an unknown "t", a bad field, a late
// move). Counts and sequences moves in `state`.
std::optional<molvex_input::InputEvent> input_event_from_message(InputForwardState& state,
                                                                 const nlohmann::ordered_json& message,
                                                                 bool from_input_channel);

// The platform that governs the key remap: for a Combo the message's "fromPlatform" (at most 16
// characters, not empty) before the session's controller platform, for everything else the
// reverse.
std::string input_platform(const molvex_input::InputEvent& event, const nlohmann::ordered_json& message,
                           std::string_view controller_platform);

// Stamps last_input_ms (not for ReleaseAll) and hands the event to the worker. False when the
// worker has ended (the event is dropped).
bool send_input_event(molvex_input::InputSender& sender, molvex_input::InputEvent event, std::string platform,
                      const molvex_media::DisplayInfo& display);

// The whole path for one message; true when an event went to the worker.
bool handle_input_message(InputForwardState& state, const nlohmann::ordered_json& message, bool from_input_channel,
                          std::string_view controller_platform, const molvex_media::DisplayInfo& display,
                          molvex_input::InputSender& sender);

// The now_ms of the most recent input handed to any session's worker (ReleaseAll excepted); 0
// until the first. Read by the host overlay.
std::uint64_t last_input_ms();
void set_last_input_ms(std::uint64_t value);

}  // namespace molvex_host
