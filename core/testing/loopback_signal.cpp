/*
 * A single fake signalling client for tests. The starter records the core's shared state and
 * command queue, and set_connected attaches or detaches an outgoing queue and sets the flag
 * directly. take_sent and take_commands drain what the core sent, and emit pushes any event as if
 * the client had received it.
 */
#include "core/testing/loopback_signal.hpp"

namespace molvex_core::testing {

SignalTaskStarter LoopbackSignal::starter() {
  return [this](const boost::asio::any_io_executor&, std::shared_ptr<SignalShared> shared,
                std::shared_ptr<MpscQueue<SignalCommand>> commands) {
    std::lock_guard lock(mutex_);
    shared_ = std::move(shared);
    commands_ = std::move(commands);
  };
}

void LoopbackSignal::set_connected(bool connected) {
  std::shared_ptr<SignalShared> shared = this->shared();
  if (!shared) return;
  {
    std::lock_guard lock(shared->outgoing_mutex);
    if (connected) {
      // The queue is reused over reconnects, so messages queued during an earlier connection stay
      // available to take_sent.
      if (!outgoing_) outgoing_ = std::make_shared<MpscQueue<std::string>>();
      shared->outgoing_tx = outgoing_;
    } else {
      shared->outgoing_tx.reset();
    }
  }
  // Only the flag is stored: no Status event is emitted, so tests that need one call emit
  // themselves.
  shared->connected.store(connected);
}

std::vector<Json> LoopbackSignal::take_sent() {
  std::vector<Json> out;
  if (!outgoing_) return out;
  while (auto text = outgoing_->try_pop()) out.push_back(Json::parse(*text));
  return out;
}

void LoopbackSignal::emit(SignalEvent event) {
  if (auto shared = this->shared()) shared->event_tx->push(std::move(event));
}

std::vector<SignalCommand> LoopbackSignal::take_commands() {
  std::vector<SignalCommand> out;
  std::shared_ptr<MpscQueue<SignalCommand>> commands;
  {
    std::lock_guard lock(mutex_);
    commands = commands_;
  }
  // Before the starter has run, no commands are returned.
  if (!commands) return out;
  while (auto c = commands->try_pop()) out.push_back(*c);
  return out;
}

std::shared_ptr<SignalShared> LoopbackSignal::shared() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

}  // namespace molvex_core::testing
