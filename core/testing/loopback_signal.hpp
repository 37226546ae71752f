#pragma once
// Stands in for the signalling client: records what the core sends while "connected", lets a test
// feed server events into the core's signal loop, and collects the core's commands.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/signal_shared.hpp"

namespace molvex_core::testing {

class LoopbackSignal {
 public:
  // The starter to put into CoreOptions::signal_task.
  SignalTaskStarter starter();

  // Connected: the core's sends are queued here; disconnected: they are refused.
  void set_connected(bool connected);
  // Every message sent since the last call, parsed back, in order.
  std::vector<Json> take_sent();
  // Feeds the core's signal loop, as the client would.
  void emit(SignalEvent event);
  std::vector<SignalCommand> take_commands();
  std::shared_ptr<SignalShared> shared() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SignalShared> shared_;
  std::shared_ptr<MpscQueue<SignalCommand>> commands_;
  std::shared_ptr<MpscQueue<std::string>> outgoing_;
};

}  // namespace molvex_core::testing
