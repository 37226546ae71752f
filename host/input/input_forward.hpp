#pragma once
// Input forwarding: the viewer's pointer, wheel and key messages, checked (input_messages.hpp) and
// handed to the session's input worker.
#include <string>

#include "host/input/input_messages.hpp"
#include "host/session/session_events.hpp"
#include "input/input_event.hpp"

namespace molvex_host {

struct HostSession;

using InputState = InputMoveState;

// Everything on ctrl that has no handler of its own falls through to here, as do moves on "input".
void handle_input_message(HostSession& session, const Json& message, bool from_input_channel);

// Hands one event to the input worker with the current display's geometry; every event but
// ReleaseAll stamps last_input_ms. The platform defaults to the session's controller platform.
void send_input_event(HostSession& session, molvex_input::InputEvent event);
void send_input_event(HostSession& session, molvex_input::InputEvent event, std::string platform);

}  // namespace molvex_host
