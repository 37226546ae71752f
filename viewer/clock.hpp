#pragma once
// The viewer's time: a monotonic instant for everything inside the pipeline, converted to wall-clock
// milliseconds only for the latency samples.
#include <chrono>
#include <cstdint>

namespace molvex_viewer {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Millis = std::chrono::milliseconds;

// Milliseconds (64-bit float) from `from` to `to`; negative when `to` is earlier.
inline double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The wall-clock time of a monotonic instant in whole milliseconds since the Unix epoch, shifted by
// its distance from the monotonic now; 0 when that falls outside the representable range.
std::uint64_t instant_to_unix_ms(Instant at);
// The same in milliseconds with their fraction (microseconds); 0 for the clock's epoch (unknown).
double instant_to_unix_ms_fine(Instant at);

}  // namespace molvex_viewer
