#pragma once
// The host half of the verification: taking or refusing a viewer's request, the challenge, checking
// the viewer's answer, the local confirmation and the acceptance that starts the host session.
// Everything runs under the core's lock; the caller flushes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_state.hpp"

namespace molvex_core {

inline constexpr std::size_t kMaxActiveHosts = 3;
inline constexpr std::size_t kMaxPendingRequests = 10;
inline constexpr std::size_t kMaxChallengedPerPeer = 2;
inline constexpr std::uint32_t kMaxWrongCodes = 5;

// The secrets a viewer may prove now, temp before fixed.
std::vector<std::pair<auth::AuthMode, std::string>> session_accepted_secrets(CoreState& state);

// A server "incoming" message.
void session_handle_incoming(CoreState& state, const Json& message);
// A fresh challenge for a recorded request, replacing any earlier one.
void session_send_challenge(CoreState& state, std::string_view conn_id);
// The viewer's "auth" for a request (routed by the signal loop).
void session_handle_host_auth(CoreState& state, std::string_view conn_id, const Json& data);
// Refuses a request that was never recorded: the result, then a bye.
void session_reject_incoming(CoreState& state, std::string_view conn_id, std::string_view reason);
void session_reject_busy(CoreState& state, std::string_view conn_id);
// The peer's requests still waiting for an answer (state Challenged), in table order.
std::vector<std::string> session_collect_matching(const std::vector<IncomingSession>& incoming,
                                                  std::string_view peer_id);

}  // namespace molvex_core
