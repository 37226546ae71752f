#pragma once
// What one viewer window's page has been handed and has not yet run. A page message is counted from
// the moment the core queues it for the shell until the shell has seen the page run it, so the
// pump's queue, the main thread's queue and the page's own script queue together hold at most this
// much per window. Messages a peer caused are dropped beyond it: a peer sending faster than the
// page runs costs neither memory nor the user's ability to end the session.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/in_flight.hpp"

namespace molvex_core {

// Far above what one session's honest signalling needs (an offer of at most 60 KiB, some dozens of
// candidates), even with a page that is slow to start.
inline constexpr std::size_t kPageFlightBytes = 1u << 20;
inline constexpr std::size_t kPageFlightMessages = 200;

// Each message is counted by its charge until the last copy of the charge's pointer goes.
using PageFlight = InFlight;
using PageCharge = InFlightHold;
using PageChargePtr = InFlightHoldPtr;

// About the bytes of the script that carries the message to the page: every key and string, and a
// little for each value. Cheap next to writing the message out, which a dropped message never is.
inline std::size_t page_message_weight(const nlohmann::ordered_json& message) {
  std::size_t weight = 0;
  std::vector<const nlohmann::ordered_json*> todo{&message};
  while (!todo.empty()) {
    const nlohmann::ordered_json& value = *todo.back();
    todo.pop_back();
    weight += 16;
    if (value.is_string()) {
      weight += value.get_ref<const std::string&>().size();
    } else if (value.is_structured()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object()) weight += it.key().size();
        todo.push_back(&*it);
      }
    }
  }
  return weight;
}

}  // namespace molvex_core
