#pragma once
// The ICE state we report, from libnice's component state and what we know of the peer ourselves,
// on the caller's clock (milliseconds). Pure: no timers, no I/O.
//
// Until a pair has worked, libnice's state is ours, but its "failed" is held: libnice leaves it of
// its own accord when a check from the peer arrives (a lossy start can fail every pair on one side
// while the other side's checks still come), and a session ends on "failed". Only a failure that
// lasts `failure_hold_ms` is reported.
//
// Once a pair has worked, the peer's presence is what we can prove: answers to our own consent
// checks and what DTLS or SRTP opened (authenticated()). libnice's later moves say little: after a
// NAT rebinding on the controlled side libnice fails the old pair while our checks prove the new
// one, and a pair it selects again leaves "connected" for a moment. So from then on the state is
// connected (or completed, as libnice last said) while the peer is heard, disconnected after
// `silence_ms` without it and back on the next proof, and failed for good after `consent_lost_ms`.
#include <cstdint>
#include <optional>
#include <string_view>

namespace molvex_platform::webrtc {

enum class IceState { new_, checking, connected, completed, disconnected, failed, closed };
std::string_view ice_state_name(IceState state);  // "new", "checking", ...
inline bool ice_usable(IceState s) { return s == IceState::connected || s == IceState::completed; }

struct IceLivenessTimes {
  std::uint32_t silence_ms = 5000;
  std::uint32_t consent_lost_ms = 30000;
  std::uint32_t failure_hold_ms = 10000;
};

class IceLiveness {
 public:
  explicit IceLiveness(IceLivenessTimes times) : times_(times) {}

  // libnice's component state, mapped (its "disconnected" before any pair worked is "new").
  void agent_state(IceState state, std::uint64_t now_ms);
  // The peer provably sent something.
  void authenticated(std::uint64_t now_ms);
  // Time passed: silence, lost consent, a held failure that lasted.
  void tick(std::uint64_t now_ms);
  // We close.
  void close() { state_ = IceState::closed; }

  IceState state() const { return state_; }
  // Failed or closed: nothing changes the state any more.
  bool over() const { return state_ == IceState::failed || state_ == IceState::closed; }
  bool was_usable() const { return was_usable_; }
  // Nothing authenticated for the silence time: checks go faster and other pairs are tried.
  bool silent() const { return silent_; }
  std::uint64_t last_authenticated_ms() const { return last_authenticated_ms_; }

 private:
  void settle(std::uint64_t now_ms);

  IceLivenessTimes times_;
  IceState state_ = IceState::new_;
  IceState agent_ = IceState::new_;
  IceState usable_ = IceState::connected;  // the usable state libnice last named
  bool was_usable_ = false;
  bool silent_ = false;
  std::uint64_t last_authenticated_ms_ = 0;
  std::optional<std::uint64_t> failed_since_ms_;  // libnice failed before any pair worked
};

}  // namespace molvex_platform::webrtc
