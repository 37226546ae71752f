// The writers every host part sends through on ctrl and on file.
#include "core/base/text.hpp"
#include "host/ctrl/ctrl_message.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {

bool ctrl_send_json(HostSession& s, const Json& message) {
  if (!s.ctrl_open || !s.ctrl_channel) return false;
  // Invalid UTF-8 in a text we pass on is replaced rather than failing the whole message.
  std::string text = ctrl_text(message);
  return !s.ctrl_channel->send_text(text).has_value();
}

bool send_toast(HostSession& s, const std::string& text) {
  Json m = Json::object();
  m["t"] = "toast";
  m["msg"] = text;
  return ctrl_send_json(s, m);
}

bool send_displays(HostSession& s) {
  Json list = Json::array();
  for (const auto& d : s.displays) {
    Json item = Json::object();
    item["id"] = d.id;
    item["name"] = d.name;
    item["width"] = d.pixel_width;
    item["height"] = d.pixel_height;
    item["primary"] = d.primary;
    list.push_back(std::move(item));
  }
  Json m = Json::object();
  m["t"] = "displays";
  m["list"] = std::move(list);
  m["current"] = s.current_display.id;
  return ctrl_send_json(s, m);
}

bool file_channel_send(HostSession& s, const Json& message) {
  if (!s.file_channel || s.file_channel->state() != rtc::DataChannelState::open) return false;
  std::string text = ctrl_text(message);
  return !s.file_channel->send_text(text).has_value();
}

}  // namespace molvex_host
