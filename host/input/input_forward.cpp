// Input forwarding: the message checks live in input_messages.cpp; this is the session's side.
#include "host/input/input_forward.hpp"

#include "host/session/host_clock.hpp"
#include "core/base/log.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {
namespace {
constexpr std::string_view kInputForwardLog = "molvex_host::input";
}

void handle_input_message(HostSession& s, const Json& message, bool from_input_channel) {
  for (auto& event : input_events_from_message(s.input, message, from_input_channel)) {
    std::string platform = input_platform(event, message, s.config.controller_platform);
    send_input_event(s, std::move(event), std::move(platform));
  }
}

void send_input_event(HostSession& s, molvex_input::InputEvent event) {
  send_input_event(s, std::move(event), s.config.controller_platform);
}

void send_input_event(HostSession& s, molvex_input::InputEvent event, std::string platform) {
  if (!std::holds_alternative<molvex_input::ReleaseAll>(event)) last_input_ms.store(now_ms());
  s.input_tally.count(event);
  // A worker that has ended drops the message; so does a full queue (the viewer sends faster than
  // the desktop takes it), which is logged once per session.
  auto sent = s.input_worker.sender.send(input_msg_for(std::move(event), std::move(platform), s.current_display));
  if (sent == molvex_input::InputSender::Result::full && s.input.dropped_full++ == 0) {
    molvex_core::log::warn(kInputForwardLog, "[host] 输入队列已满，丢弃输入 {}", s.config.conn_id);
  }
}

}  // namespace molvex_host
