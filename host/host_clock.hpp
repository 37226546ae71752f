#pragma once
// The clocks every host session shares with the shell and the overlay.
#include <atomic>
#include <cstdint>

namespace molvex_host {

// Milliseconds since a start instant taken on the first call, plus one: never 0.
std::uint64_t now_ms();

// The now_ms() time of the latest remote input any host session handed to its input worker
// (release-all excepted); 0 before the first. The overlay reads it to keep its bar shown.
extern std::atomic<std::uint64_t> last_input_ms;

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::uint64_t unix_time_ms();

}  // namespace molvex_host
