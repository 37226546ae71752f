#pragma once
// What a scenario with several cores needs of a signalling server: one client per core, ways to
// bring a client's link up and down, to push raw server messages, and to see what the server got.
// The loopback relay plays it inside the process; a real server over WebSocket can play it too.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/signal_shared.hpp"

namespace molvex_core::testing {

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // The starter to put into the options of core `index` (0, 1, ...).
  virtual SignalTaskStarter client(std::size_t index) = 0;
  // Connects and registers the client (an ID is issued at the first registration).
  virtual void bring_online(std::size_t index) = 0;
  // The link drops with this error text.
  virtual void take_offline(std::size_t index, std::optional<std::string> error) = 0;
  // A raw server message to the client, as the server would send it.
  virtual void server_push(std::size_t index, const Json& message) = 0;
  // Every message the server received from the client, in order.
  virtual std::vector<Json> received(std::size_t index) = 0;
  // Moves what the clients have sent; returns how many messages the server handled. A transport
  // that runs on its own waits briefly for traffic and reports what it handled since the last call.
  virtual std::size_t pump() = 0;
};

}  // namespace molvex_core::testing
