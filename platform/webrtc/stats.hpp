#pragma once
// A statistics report: entries shaped like the W3C webrtc-stats dictionaries (each an object with
// "id", "type", "timestamp" in seconds, and that type's keys), in a stable order.
#include <nlohmann/json.hpp>
#include <vector>

namespace molvex_platform::webrtc {

struct StatsReport {
  std::vector<nlohmann::ordered_json> entries;
};

}  // namespace molvex_platform::webrtc
