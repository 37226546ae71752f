/*
 * Converts a steady-clock instant to Unix-epoch milliseconds. It samples both clocks now and adds
 * the instant's signed distance from the monotonic now to the wall time. For example, 40 ms before
 * now with a wall time of 1000 ms gives 960. The result follows any wall-clock step taken between
 * the two samples.
 */
#include "viewer/clock.hpp"

namespace molvex_viewer {

std::uint64_t instant_to_unix_ms(Instant at) {
  const auto mono_now = Clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  const auto wall_ms = std::chrono::duration_cast<Millis>(wall_now.time_since_epoch()).count();
  const auto shift_ms = std::chrono::duration_cast<Millis>(at - mono_now).count();
  // Both are 64-bit; a shift past either end of the epoch range gives 0.
  if (shift_ms < 0 && -shift_ms > wall_ms) return 0;
  if (wall_ms < 0) return 0;
  return static_cast<std::uint64_t>(wall_ms + shift_ms);
}

double instant_to_unix_ms_fine(Instant at) {
  // A default-constructed Instant counts as unknown and gives 0, not a time near the epoch.
  if (at == Instant{}) return 0;
  const auto mono_now = Clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall_now.time_since_epoch()).count();
  const auto shift_us = std::chrono::duration_cast<std::chrono::microseconds>(at - mono_now).count();
  if (wall_us + shift_us <= 0) return 0;
  return static_cast<double>(wall_us + shift_us) / 1000.0;
}

}  // namespace molvex_viewer
