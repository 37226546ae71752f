#include "platform/webrtc/impl/ice_liveness.hpp"

namespace molvex_platform::webrtc {

std::string_view ice_state_name(IceState state) {
  switch (state) {
    case IceState::new_: return "new";
    case IceState::checking: return "checking";
    case IceState::connected: return "connected";
    case IceState::completed: return "completed";
    case IceState::disconnected: return "disconnected";
    case IceState::failed: return "failed";
    case IceState::closed: return "closed";
  }
  return "new";
}

void IceLiveness::agent_state(IceState state, std::uint64_t now_ms) {
  if (over()) return;
  agent_ = state;
  if (ice_usable(state)) {
    // The checks that made the first pair work were signed by the peer; later moves of libnice's
    // (a pair added, another selected) prove nothing new.
    if (!was_usable_) last_authenticated_ms_ = now_ms;
    was_usable_ = true;
    usable_ = state;
  }
  if (state != IceState::failed) {
    failed_since_ms_.reset();
  } else if (!failed_since_ms_) {
    failed_since_ms_ = now_ms;
  }
  settle(now_ms);
}

void IceLiveness::authenticated(std::uint64_t now_ms) {
  if (over()) return;
  last_authenticated_ms_ = now_ms;
  silent_ = false;
  settle(now_ms);
}

void IceLiveness::tick(std::uint64_t now_ms) { settle(now_ms); }

void IceLiveness::settle(std::uint64_t now_ms) {
  if (over()) return;
  if (!was_usable_) {
    if (failed_since_ms_ && now_ms - *failed_since_ms_ >= times_.failure_hold_ms) {
      state_ = IceState::failed;
    } else {
      state_ = agent_ == IceState::failed ? IceState::checking : agent_;
    }
    return;
  }
  const std::uint64_t quiet = now_ms >= last_authenticated_ms_ ? now_ms - last_authenticated_ms_ : 0;
  // Disconnected always comes first, however late the clock is read.
  if (silent_ && quiet >= times_.consent_lost_ms) {
    state_ = IceState::failed;  // the peer no longer consents to our traffic (RFC 7675 section 5.1)
    return;
  }
  if (quiet >= times_.silence_ms) silent_ = true;
  state_ = silent_ ? IceState::disconnected : usable_;
}

}  // namespace molvex_platform::webrtc
