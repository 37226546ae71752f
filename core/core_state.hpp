#pragma once
// Everything behind the core's one mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.hpp"
#include "core/keyring_prompt.hpp"
#include "core/session_records.hpp"
#include "core/signal_link.hpp"
#include "core/time_source.hpp"
#include "core/ui_event.hpp"

namespace molvex_core {

// This device's platform word, announced at registration, in challenges and in the app state.
inline constexpr const char* kPlatform = "linux";

struct CoreState {
  Store store;
  std::string platform;
  bool skip_confirm = false;
  std::vector<OutgoingSession> outgoing;
  std::vector<IncomingSession> incoming;
  std::vector<std::uint64_t> global_failures;
  std::vector<Json> pending_byes;  // at most kMaxPendingByes
  std::vector<UiEvent> pending_events;
  SignalLink signal_link;
  std::shared_ptr<Clock> clock;
  std::map<std::string, std::vector<std::uint64_t>> peer_failures;
  std::map<std::string, std::uint64_t> peer_locks;
  std::map<std::string, bool> presence;
  std::uint64_t global_locked_until = 0;
  bool native_viewer_enabled = false;
  std::string version;
  std::optional<std::string> server_override;
  std::optional<KeyringPrompt> keyring_prompt;  // while our keyring prompt is open
};

// Queues an event for the shell; the caller holds the lock and flushes before unlocking.
inline void push_ui_event(CoreState& state, UiEvent event) { state.pending_events.push_back(std::move(event)); }

}  // namespace molvex_core
