#pragma once
// The clocks every host session shares with the shell and the overlay.
#include <atomic>
#include <cstdint>

namespace molvex_host {

// Monotonic milliseconds counted from the first call, plus one, so 0 can mean "never".
std::uint64_t now_ms();

// When (in now_ms() terms) any host session last passed remote input to its input worker
// (release-all excepted); 0 before the first. The overlay reads it to keep its bar shown.
extern std::atomic<std::uint64_t> last_input_ms;

// Wall-clock Unix time in milliseconds; 0 if the clock is set before 1970.
std::uint64_t unix_time_ms();

}  // namespace molvex_host
