#pragma once
// libsrtp's one-time start-up for the process. Debian's libsrtp2 tests its ciphers on NSS when it
// starts, and NSS loads its soft token again whenever no NSS context is alive: a large share of a
// second on a busy machine. Begun early on a thread of its own, with one NSS context kept for the
// process, the first connection finds it done instead of stalling its network thread on it.
#include <cstdint>
#include <optional>
#include <string>

namespace molvex_platform::webrtc {

// Begins the start-up on the thread "molvex-srtp" unless it has begun already; returns at once.
// Any thread; call it early (program start, a new connection).
void start_srtp_library();

// Begins the start-up if needed and waits until it has ended: none when libsrtp is usable, else
// why not. A libsrtp another part of the process initialised first counts as usable.
std::optional<std::string> wait_srtp_library();

struct SrtpLibraryState {
  bool done = false;                // the start-up has ended (usable or not)
  bool ready = false;               // ... and libsrtp is usable
  std::uint64_t blocked_waits = 0;  // waits that found the start-up still running
};
SrtpLibraryState srtp_library_state();

}  // namespace molvex_platform::webrtc
