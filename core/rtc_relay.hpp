#pragma once
// The relay of the WebRTC negotiation between the signalling link and whoever plays the session:
// the host session on this side, the viewer page or the native viewer on the other. Offers and
// answers carry a MAC of their DTLS fingerprints under the session key, added by the sending core
// and checked by the receiving one. Everything runs under the core's lock; the caller flushes.
#include <string_view>

#include "core/core_state.hpp"

namespace molvex_core {

// Viewer side: an offer from the host (any state but Ended), and every other kind of an Active
// session (candidates to the native viewer, the rest to the page).
void session_handle_offer(CoreState& state, std::size_t index, const Json& data);
void session_relay_to_viewer(CoreState& state, std::size_t index, const Json& data);
// Viewer to host on behalf of the page or the native viewer: answer, ice or hangup only.
void session_send_rtc(CoreState& state, std::size_t index, const Json& message);
// The shell's native viewer start for a NativeOffer has finished.
void session_native_viewer_switch(CoreState& state, std::string_view label, std::string_view conn_id, bool ok,
                                  std::string_view error);

// Host side: the peer messages of an incoming session after verification ("answer" and the rest
// while Active, "hangup" before).
void session_relay_to_host(CoreState& state, std::size_t index, const Json& data);

}  // namespace molvex_core
