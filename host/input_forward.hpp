#pragma once
// Input forwarding: the viewer's pointer, wheel and key messages, checked and handed to the
// session's input worker.
#include <cstdint>

#include "host/session_events.hpp"
#include "input/input_event.hpp"

namespace molvex_host {

struct HostSession;

struct InputState {
  double last_move_seq = 0;  // largest "q" of an accepted pointer move
  std::uint64_t moves_via_input = 0;
  std::uint64_t moves_via_ctrl = 0;
  std::uint64_t moves_dropped_late = 0;
};

// A ctrl message whose "t" the dispatcher does not handle itself, or an "mm" from "input".
void handle_input_message(HostSession& session, const Json& message, bool from_input_channel);

// Hands one event to the input worker with the current display's geometry; every event but
// ReleaseAll stamps last_input_ms.
void send_input_event(HostSession& session, molvex_input::InputEvent event);

}  // namespace molvex_host
