/*
 * Keeps one process-wide count of live sessions and a parking list behind a single mutex.
 * LiveSession objects move the count and wake waiters. The hold, park and release calls keep
 * closed session handles alive while the quit flushes its byes.
 */
#include "viewer/session/live_sessions.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "viewer/session/session_state.hpp"

namespace molvex_viewer {

namespace {
struct Live {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
  bool holding = false;
  std::vector<std::shared_ptr<NativeSessionHandle>> parked;
};

Live& live() {
  static Live* l = new Live;  // never destroyed: a loop may end during static destruction
  return *l;
}
}  // namespace

LiveSession::LiveSession() {
  std::lock_guard lock(live().mutex);
  ++live().count;
}

LiveSession::~LiveSession() {
  {
    std::lock_guard lock(live().mutex);
    --live().count;
  }
  // Notifying after the lock is dropped lets a woken waiter recheck the count at once.
  live().ended.notify_all();
}

std::size_t native_sessions_live() {
  std::lock_guard lock(live().mutex);
  return live().count;
}

bool native_sessions_wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(live().mutex);
  // The predicate guards against spurious wakeups; at the deadline, the count test decides the
  // result.
  return live().ended.wait_until(lock, deadline, [] { return live().count == 0; });
}

void native_hold_closes() {
  std::lock_guard lock(live().mutex);
  live().holding = true;
}

void native_release_closes() {
  std::vector<std::shared_ptr<NativeSessionHandle>> parked;
  {
    std::lock_guard lock(live().mutex);
    live().holding = false;
    // The swap empties the shared list under the lock; the handles are destroyed when this local
    // vector leaves scope, after the lock is released.
    parked.swap(live().parked);
  }
  // Released here: each release stops its session.
}

bool native_park_if_held(std::shared_ptr<NativeSessionHandle>& handle) {
  std::lock_guard lock(live().mutex);
  // A null handle, or closes not being held, returns false and leaves handle untouched.
  if (!live().holding || !handle) return false;
  live().parked.push_back(std::move(handle));
  return true;
}

}  // namespace molvex_viewer
