#pragma once
// Failed code attempts, counted in a sliding ten-minute window per viewer and over all viewers;
// too many lock that viewer (10) or every viewer (20) out for ten minutes. Memory only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_state.hpp"

namespace molvex_core {

inline constexpr std::uint64_t kFailureWindowMs = 600000;
inline constexpr std::uint64_t kLockLengthMs = 600000;
inline constexpr std::size_t kPeerFailureLimit = 10;
inline constexpr std::size_t kGlobalFailureLimit = 20;

enum class LockoutStarted : std::uint8_t { none, peer, global };

// Records one failure of the peer; when it completes a threshold the lock starts at once and the
// pending requests it covers are answered "locked" and ended.
LockoutStarted session_record_auth_failure(CoreState& state, std::string_view peer_id);
// Whether a lock covers the peer now; an expired peer lock is removed here.
bool session_is_locked_out(CoreState& state, std::string_view peer_id);
// Ends the requests below Active of that peer (of every peer when none) with "locked".
void session_reply_locked(CoreState& state, std::optional<std::string_view> peer_id);

}  // namespace molvex_core
