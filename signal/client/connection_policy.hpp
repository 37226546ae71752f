#pragma once
// The connection task's pure rules: backoff waits, route alternation, and the ICE refresh delay.
#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace molvex_signal {

// The sub-second nanoseconds of the wall clock modulo 1000 (0 before the epoch): the jitter source.
std::uint64_t wall_clock_jitter();

// backoff_ms scaled by 0.8 + 0.4 × min(jitter / 999, 1), rounded half away from zero.
std::uint64_t backoff_wait_ms(std::uint64_t backoff_ms, std::uint64_t jitter);
// The next backoff: doubled, never above max_ms.
std::uint64_t next_backoff_ms(std::uint64_t backoff_ms, std::uint64_t max_ms);

enum class Route { none, proxy, direct };
// With a proxy: the route that last worked (the proxy before anything worked) after an even number
// of failures, the other one after an odd number.
bool use_direct_route(bool have_proxy, Route last_route, std::uint32_t route_failures);

// Half the message's "iceTtl" (seconds, a number or a numeric text) in milliseconds, at least
// min_ms; nothing when the value is missing, not numeric, not finite or not above 0.
std::optional<std::uint64_t> ice_refresh_delay_ms(const nlohmann::ordered_json& message, std::uint64_t min_ms);

inline constexpr std::size_t kMaxIceServers = 16;
inline constexpr std::size_t kMaxIncomingBytes = 131072;

}  // namespace molvex_signal
