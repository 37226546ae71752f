#pragma once
// The session side of cursor updates: which "cur" message a cursor sample becomes, thinned by a
// movement threshold, and what the viewer is known to have received.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/cursor/cursor_worker.hpp"

namespace molvex_host {

struct CursorReportState {
  bool visible = false;
  double last_x = 0, last_y = 0;       // as sent (four decimals)
  std::optional<std::string> last_shape;  // one of the accepted names
  std::uint64_t updates_sent = 0;      // "cur" messages sent, for the cleanup line
};

inline constexpr double kCursorMoveThreshold = 0.0005;

// The shape names the viewer knows.
bool is_accepted_cursor_name(std::string_view name);

// {"t":"cur-caps","inFrame":false}: the picture never holds the pointer.
nlohmann::ordered_json cursor_caps_message();

// The message for a sample, or none. Nothing in the state changes until cursor_message_sent.
std::optional<nlohmann::ordered_json> cursor_message(const CursorReportState& state, const CursorReading& sample);
// The message went out on ctrl: the state follows what the viewer has.
void cursor_message_sent(CursorReportState& state, const nlohmann::ordered_json& message);

// round(v × 10000) / 10000, halves away from zero.
double cursor_coordinate(double v);

}  // namespace molvex_host
