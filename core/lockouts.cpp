/*
 * Counts failed attempts in sliding windows, one per peer and one over all peers. Recording a
 * failure prunes old times, appends now and starts a lock when a count reaches its limit. The
 * global limit is checked first, so a failure that completes both starts only the global lock and
 * leaves the peer's list as it is. Locks are read on demand, and expired peer locks are removed
 * when they are read.
 */
#include "core/lockouts.hpp"

#include "core/base/log.hpp"
#include "core/sessions.hpp"

namespace molvex_core {
namespace {

// Keeps the times inside the window; a time after now (the clock went back) counts as just now.
void keep_recent(std::vector<std::uint64_t>& times, std::uint64_t now) {
  // Example: with now = 1 000 000 and t = 400 000, the age is 600 000, which reaches the window,
  // so t is dropped.
  std::erase_if(times, [now](std::uint64_t t) { return (now > t ? now - t : 0) >= kFailureWindowMs; });
}

}  // namespace

LockoutStarted session_record_auth_failure(CoreState& state, std::string_view peer_id) {
  const std::uint64_t now = state.clock->now_ms();
  const std::string peer(peer_id);  // may point into a record that a lock ends below
  std::vector<std::uint64_t> mine;
  if (auto it = state.peer_failures.find(peer); it != state.peer_failures.end()) mine = it->second;
  keep_recent(mine, now);
  // k counts the earlier recent failures; with a limit of 10, the tenth failure in the window (k =
  // 9) locks.
  const std::size_t k = mine.size();
  mine.push_back(now);
  state.peer_failures[peer] = std::move(mine);

  keep_recent(state.global_failures, now);
  const std::size_t g = state.global_failures.size();
  state.global_failures.push_back(now);

  if (g + 1 >= kGlobalFailureLimit) {
    // Cleared so the global count starts from zero once the lock ends.
    state.global_failures.clear();
    state.global_locked_until = now + kLockLengthMs;
    log::warn("molvex_core::session", "[session] 验证失败次数过多，暂停接受远程连接 10 分钟");
    push_ui_event(state, ui::Timer{LockoutEnd{}, kLockoutEndMs});
    session_reply_locked(state, std::nullopt);
    push_ui_event(state, ui::StateChanged{});
    return LockoutStarted::global;
  }
  if (k + 1 >= kPeerFailureLimit) {
    state.peer_locks[peer] = now + kLockLengthMs;
    // The peer's history is dropped, so after its lock expires it starts fresh.
    state.peer_failures.erase(peer);
    session_reply_locked(state, std::string_view(peer));
    return LockoutStarted::peer;
  }
  return LockoutStarted::none;
}

bool session_is_locked_out(CoreState& state, std::string_view peer_id) {
  const std::uint64_t now = state.clock->now_ms();
  // The global lock is never erased; it simply stops covering anyone once now passes it.
  if (state.global_locked_until > now) return true;
  auto it = state.peer_locks.find(std::string(peer_id));
  if (it == state.peer_locks.end()) return false;
  if (it->second > now) return true;
  state.peer_locks.erase(it);
  return false;
}

void session_reply_locked(CoreState& state, std::optional<std::string_view> peer_id) {
  // Ids are collected first because each reject ends a request, which changes the table being
  // walked.
  std::vector<std::string> ids;
  for (const auto& s : state.incoming) {
    // Relies on the enum's order, in which the states before active are the requests still
    // pending.
    if (s.state >= IncomingState::active) continue;
    if (peer_id && s.peer_id != *peer_id) continue;
    ids.push_back(s.conn_id);
  }
  for (const auto& id : ids) session_send_auth_reject(state, id, "locked");
}

}  // namespace molvex_core
