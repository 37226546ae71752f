/*
 * Turns the two connection-state enums into lower-case text names, writing the enumerator new_ as
 * "new".
 */
#include "platform/webrtc/session.hpp"

namespace molvex_platform::webrtc {

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, which
  // falls back to "new".
  return "new";
}

std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_: return "new";
    case IceConnectionState::checking: return "checking";
    case IceConnectionState::connected: return "connected";
    case IceConnectionState::completed: return "completed";
    case IceConnectionState::disconnected: return "disconnected";
    case IceConnectionState::failed: return "failed";
    case IceConnectionState::closed: return "closed";
  }
  // The same fallback for an out-of-range ICE state.
  return "new";
}

}  // namespace molvex_platform::webrtc
