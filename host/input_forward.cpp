// Input forwarding: the message checks live in input_messages.cpp; this is the session's side.
#include "host/input_forward.hpp"

#include "host/host_clock.hpp"
#include "host/session_record.hpp"

namespace molvex_host {

void handle_input_message(HostSession& s, const Json& message, bool from_input_channel) {
  auto event = input_event_from_message(s.input, message, from_input_channel);
  if (!event) return;
  std::string platform = input_platform(*event, message, s.config.controller_platform);
  send_input_event(s, std::move(*event), std::move(platform));
}

void send_input_event(HostSession& s, molvex_input::InputEvent event) {
  send_input_event(s, std::move(event), s.config.controller_platform);
}

void send_input_event(HostSession& s, molvex_input::InputEvent event, std::string platform) {
  if (!std::holds_alternative<molvex_input::ReleaseAll>(event)) last_input_ms.store(now_ms());
  s.input_tally.count(event);
  // A worker that has ended drops the message.
  s.input_worker.sender.send(input_msg_for(std::move(event), std::move(platform), s.current_display));
}

}  // namespace molvex_host
