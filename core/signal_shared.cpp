/*
 * Provides the two write paths into the shared signalling state. signal_send puts compact JSON on
 * the live connection's queue under its lock. signal_set_status updates the flag, error and retry
 * time together and reports any change as a Status event.
 */
#include "core/signal_shared.hpp"

#include "core/base/log.hpp"

namespace molvex_core {

bool signal_send(SignalShared& shared, const Json& message) {
  std::lock_guard lock(shared.outgoing_mutex);
  if (!shared.outgoing_tx) return false;
  // replace keeps dump from throwing on invalid UTF-8; the size limit is checked on these
  // serialised bytes.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxServerMessageBytes) {
    std::string type;
    if (message.is_object()) {
      auto it = message.find("type");
      if (it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    log::warn("molvex_signal", "[signaling] 消息过大，已丢弃 {}", type);
    return false;
  }
  return shared.outgoing_tx->push(std::move(text));
}

void signal_set_status(SignalShared& shared, bool connected, std::optional<std::string> error,
                       std::uint64_t retry_at_ms) {
  bool changed = false;
  {
    std::lock_guard lock(shared.last_error_mutex);
    const bool same_error = shared.last_error == error;
    // exchange stores the new flag and returns the old one, so this line both updates and detects
    // a flip.
    changed = shared.connected.exchange(connected) != connected || !same_error || shared.retry_at_ms != retry_at_ms;
    // The detail is also dropped when the error is cleared.
    if (!same_error || !error) shared.last_error_detail.reset();
    shared.last_error = error;
    shared.retry_at_ms = retry_at_ms;
  }
  // The event is pushed outside the lock; a change of the retry time alone also emits a Status.
  if (changed && shared.event_tx) {
    shared.event_tx->push(signal_event::Status{std::move(error), connected});
  }
}

}  // namespace molvex_core
