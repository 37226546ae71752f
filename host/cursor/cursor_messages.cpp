/*
 * Turns cursor samples into "cur" messages for the viewer and remembers what was last sent.
 * cursor_message decides from the state without changing it. cursor_message_sent then updates the
 * state from the message that actually went out, so a sample after a failed send is still compared
 * with what the viewer already holds.
 */
#include "host/cursor/cursor_messages.hpp"

#include <array>
#include <cmath>

namespace molvex_host {

using Json = nlohmann::ordered_json;

bool is_accepted_cursor_name(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "arrow", "text", "vtext", "hand", "wait", "progress", "crosshair", "move",
      "ew-resize", "ns-resize", "nwse-resize", "nesw-resize", "not-allowed", "help", "none"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

Json cursor_caps_message() {
  Json m = Json::object();
  m["t"] = "cur-caps";
  m["inFrame"] = false;
  return m;
}

// 0.123456 becomes 1234.56, then 1235, then 0.1235.
double cursor_coordinate(double v) { return std::round(v * 10000) / 10000; }

std::optional<Json> cursor_message(const CursorReportState& state, const CursorReading& sample) {
  std::optional<std::string> s;
  // A shape is reported only when it is an accepted name and differs from the last one sent. An
  // unknown name sends no shape, but the position still goes out.
  if (sample.shape && is_accepted_cursor_name(*sample.shape) && sample.shape != state.last_shape) s = *sample.shape;
  if (!sample.inside) {
    // Once the viewer holds a hide, later samples outside send nothing until the cursor becomes
    // visible again.
    if (!state.visible) return std::nullopt;
    Json m = Json::object();
    m["t"] = "cur";
    m["hide"] = true;
    return m;
  }
  // Both axes are measured against the last values sent: with last_x at 0.5, an x of 0.5004 sends
  // nothing, while 0.5006 sends a message.
  if (state.visible && !s && std::fabs(sample.x - state.last_x) <= kCursorMoveThreshold &&
      std::fabs(sample.y - state.last_y) <= kCursorMoveThreshold) {
    return std::nullopt;
  }
  Json m = Json::object();
  m["t"] = "cur";
  m["x"] = cursor_coordinate(sample.x);
  m["y"] = cursor_coordinate(sample.y);
  if (s) m["s"] = *s;
  return m;
}

void cursor_message_sent(CursorReportState& state, const Json& message) {
  ++state.updates_sent;
  if (message.contains("hide")) {
    state.visible = false;
    return;
  }
  state.visible = true;
  // The stored position is the rounded value sent, so the threshold is measured against what the
  // viewer shows.
  state.last_x = message.value("x", 0.0);
  state.last_y = message.value("y", 0.0);
  if (auto it = message.find("s"); it != message.end() && it->is_string()) state.last_shape = it->get<std::string>();
}

}  // namespace molvex_host
