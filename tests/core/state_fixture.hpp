/*
 * Builds each test's CoreState in the constructor, wiring the store to the temp folder, the clock
 * to a shared ManualTime, and every signal_link callback to fixture fields. A test steers the link
 * by setting connected, last_error or failure, and reads what went out from sent. Helpers add
 * sessions straight into the state, drain queued UI events and read back the saved config file.
 * kinds and EventIndex let a test compare event sequences by variant position.
 */
#pragma once
// A CoreState on a temporary data directory, with a recording signalling link and manual time, for
// testing core operations directly under "the lock" (nobody else touches it).
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/config_store.hpp"
#include "core/core_state.hpp"
#include "core/testing/manual_time.hpp"
#include "tests/core/temp_dir.hpp"

namespace molvex_core::testing {

class StateFixture : public ::testing::Test {
 protected:
  StateFixture() {
    state.store = store_load(dir.path());
    state.platform = kPlatform;
    state.version = "0.2.3 Corvin";
    state.clock = time;
    // Sending while disconnected returns false and records nothing, so sent holds only messages
    // that would have gone out.
    state.signal_link.send = [this](const Json& m) {
      if (!connected) return false;
      sent.push_back(m);
      return true;
    };
    state.signal_link.is_connected = [this] { return connected; };
    state.signal_link.ice_servers = [] { return Json::array(); };
    state.signal_link.last_error = [this] { return last_error; };
    state.signal_link.failure = [this] { return failure; };
  }

  IncomingSession& add_incoming(std::string conn_id, IncomingState st, bool media = false) {
    IncomingSession s;
    s.conn_id = std::move(conn_id);
    s.peer_id = "987654321";
    s.peer_name = "对端";
    s.peer_platform = "win";
    s.state = st;
    s.media_connected = media;
    // Only an active session gets a start time, read from the manual clock so tests can advance
    // time against it.
    if (st == IncomingState::active) s.started_at = time->now_ms();
    state.incoming.push_back(std::move(s));
    return state.incoming.back();
  }
  OutgoingSession& add_outgoing(std::string conn_id, OutgoingState st) {
    auto s = new_outgoing_session(std::move(conn_id), "123456789");
    s.state = st;
    state.outgoing.push_back(std::move(s));
    return state.outgoing.back();
  }
  std::vector<UiEvent> take_events() {
    std::vector<UiEvent> out;
    // Swapping hands over the queue and leaves pending_events empty, so each call returns only
    // events raised since the previous one.
    out.swap(state.pending_events);
    return out;
  }
  // Parses config.json as written to disk, so tests see what the store actually saved rather than
  // its in-memory state.
  Json file() { return Json::parse(read_file(dir.path() / "config.json")); }

  TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  CoreState state;
  bool connected = true;
  std::optional<std::string> last_error;
  SignalFailure failure;
  std::vector<Json> sent;
};

// Variant indices, for comparing event sequences compactly.
inline std::vector<std::size_t> kinds(const std::vector<UiEvent>& events) {
  std::vector<std::size_t> out;
  for (const auto& e : events) out.push_back(e.index());
  return out;
}
// These values are compared with UiEvent::index(), so their order must follow the order of
// UiEvent's alternatives.
enum EventIndex : std::size_t {
  kTimer = 0, kStateChanged, kDevicesChanged, kSessionSignal, kOpenViewer, kFocusWindow, kCloseWindow,
  kAskDisconnect, kHostStart, kHostSignal, kHostStop, kConfirmRequest, kConfirmCancelled, kHostSessions,
  kNativeOffer, kNativeSignal, kNativeClose
};

}  // namespace molvex_core::testing
