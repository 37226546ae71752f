// Input forwarding. Only the hand-over to the worker is here so far; the checks and the mapping of
// the viewer's messages come with the input handlers.
#include "host/input_forward.hpp"

#include "host/host_clock.hpp"
#include "host/session_record.hpp"

namespace molvex_host {

void handle_input_message(HostSession&, const Json&, bool) {}

void send_input_event(HostSession& s, molvex_input::InputEvent event) {
  if (!std::holds_alternative<molvex_input::ReleaseAll>(event)) last_input_ms.store(now_ms());
  molvex_input::InputMsg message;
  message.controller_platform = s.config.controller_platform;
  message.display_x = s.current_display.x;
  message.display_y = s.current_display.y;
  message.display_width = s.current_display.width;
  message.display_height = s.current_display.height;
  message.event = std::move(event);
  s.input_worker.sender.send(std::move(message));  // a worker that has ended drops it
}

}  // namespace molvex_host
