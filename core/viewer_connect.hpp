#pragma once
// Starting and closing outgoing sessions from the viewer's side: the parts the shell's connect,
// reload and window-close handlers call. Run under the core's lock.
#include <string>
#include <string_view>

#include "core/core_state.hpp"

namespace molvex_core {

// A random version 4 UUID in lower-case hexadecimal text (36 characters).
std::string new_conn_id();

// (Re)starts the session: back to Connecting with its verification fields cleared, a 30 s connect
// timer, and the "connect" message; a refused send ends it as "server-offline".
void session_start_connect(CoreState& state, std::string_view conn_id);

// The viewer window is closing: bye and end unless ended already, then close the window.
void session_viewer_close(CoreState& state, std::string_view label, std::string_view reason);

}  // namespace molvex_core
