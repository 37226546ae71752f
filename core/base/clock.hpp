#pragma once
#include <cstdint>

namespace molvex_core {

// Milliseconds since a start instant taken on the first call, plus one: never 0, never goes back.
std::uint64_t now_ms();
// Milliseconds since the Unix epoch from the real-time clock; 0 before the epoch.
std::uint64_t now_unix_ms();

}  // namespace molvex_core
