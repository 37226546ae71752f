#pragma once
// The core's view of the signalling client: a table of three operations over a set-once cell that
// receives the client's shared state once it exists. Until then nothing is sent or connected.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/set_once.hpp"
#include "core/signal_shared.hpp"

namespace molvex_core {

using SignalCell = SetOnce<std::shared_ptr<SignalShared>>;

struct SignalFailure {
  std::optional<std::string> detail;
  std::uint64_t retry_at_ms = 0;
};

struct SignalLink {
  std::function<bool(const Json& message)> send;
  std::function<bool()> is_connected;
  std::function<Json()> ice_servers;
  // The client's last error text, read under the client's own lock (for the app state).
  std::function<std::optional<std::string>()> last_error;
  // The last failure's detail and the next attempt's time, read under the same lock.
  std::function<SignalFailure()> failure;
};

SignalLink make_signal_link(std::shared_ptr<SignalCell> cell);

}  // namespace molvex_core
