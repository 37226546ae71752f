#pragma once
// How many native sessions have not finished their teardown (their end line not yet logged). The
// program's quit waits for none to be left, so no session thread is still running at exit.
#include <chrono>
#include <cstddef>
#include <memory>

namespace molvex_viewer {

class NativeSessionHandle;

// Held by a session's loop from its start until its end line: counts it as live.
class LiveSession {
 public:
  LiveSession();
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
};

std::size_t native_sessions_live();
// True once no session is live; false when `deadline` came first.
bool native_sessions_wait_ended(std::chrono::steady_clock::time_point deadline);

// The quit ends every session with a bye through the signalling server; a native session that
// closed its peer connection at once would reach the host first (its "ctrl" closing), and the host
// would end the session as "peer-closed" before the bye said why. While closes are held, a session
// the manager closes is kept running (parked) until they are released after the flush.
void native_hold_closes();
// Ends every parked session (outside any lock) and stops holding.
void native_release_closes();
// True (and `handle` taken) when closes are held.
bool native_park_if_held(std::shared_ptr<NativeSessionHandle>& handle);

}  // namespace molvex_viewer
