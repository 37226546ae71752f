#pragma once
// The release guard's exit statuses the host acts on (a guard killed by a signal is replaced; see
// release_guard.hpp). Header-only: the guard program includes it without the rest of the injector.

namespace molvex_platform::injector {

inline constexpr int kGuardExitCannotWork = 1;  // no display or no XTEST
inline constexpr int kGuardExitUsage = 2;
// The X server is gone, and every key held on it with it: nothing to guard any more.
inline constexpr int kGuardExitServerGone = 3;
// The server's identity is not the host's: another server took the display, or a client changed
// or removed the identity. The host, whose own connection shows which it is, may mend it.
inline constexpr int kGuardExitOtherServer = 4;

}  // namespace molvex_platform::injector
