#pragma once
// Routing of relayed peer messages ("signal" from the server) to the session that owns them.
#include "core/core_state.hpp"

namespace molvex_core {

// Drops a message without an object "data" holding a string "kind", one for no session, and one
// whose "from" names another device than the session's peer.
void session_handle_signal(CoreState& state, const Json& message);

// The sender rule for every relayed message: an absent, null, false, zero or empty "from" is not
// checked (the server's own messages carry none); anything else must be the peer's device ID.
bool signal_from_matches(const Json* from, const std::string& peer_id);

}  // namespace molvex_core
