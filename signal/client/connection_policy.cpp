/*
 * Stateless rules for the connection task: a jitter value from the wall clock, the jittered
 * backoff wait and its doubling, the direct-or-proxy choice, and the ICE refresh delay. The caller
 * keeps the backoff, route and failure count and passes them in.
 */
#include "signal/client/connection_policy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "signal/utf8_text.hpp"

namespace molvex_signal {

std::uint64_t wall_clock_jitter() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return static_cast<std::uint64_t>(nanos) % 1000;
}

std::uint64_t backoff_wait_ms(std::uint64_t backoff_ms, std::uint64_t jitter) {
  double f = std::min(static_cast<double>(jitter) / 999.0, 1.0);
  // Example: for a 1000 ms backoff, jitter 0 waits 800 ms and jitter 999 waits 1200 ms. Jitter 499
  // gives a factor of about 0.9998, so 999.8 rounds to 1000.
  double factor = 0.8 + 0.4 * f;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(backoff_ms) * factor));
}

std::uint64_t next_backoff_ms(std::uint64_t backoff_ms, std::uint64_t max_ms) {
  // Comparing with max_ms / 2 before doubling keeps backoff_ms * 2 from overflowing. Example with
  // max 30000: 20000 gives 30000, and 10000 doubles to 20000.
  return backoff_ms > max_ms / 2 ? max_ms : std::min(backoff_ms * 2, max_ms);
}

bool use_direct_route(bool have_proxy, Route last_route, std::uint32_t route_failures) {
  if (!have_proxy) return true;
  bool preferred_direct = last_route == Route::direct;
  return route_failures % 2 == 0 ? preferred_direct : !preferred_direct;
}

namespace {

std::optional<double> parse_decimal(std::string_view text) {
  text = trim_unicode(text);
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars takes a leading minus but not a plus, so "+-5" is refused here rather than read as
  // -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> ice_refresh_delay_ms(const nlohmann::ordered_json& message, std::uint64_t min_ms) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("iceTtl");
  if (it == message.end()) return std::nullopt;
  std::optional<double> ttl;
  if (it->is_number()) ttl = it->get<double>();
  else if (it->is_string()) ttl = parse_decimal(it->get_ref<const std::string&>());
  if (!ttl || !std::isfinite(*ttl) || *ttl <= 0) return std::nullopt;
  double half_ms = std::floor(*ttl * 1000.0 * 0.5);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Example: iceTtl 86400 gives 43200000 ms. Halves at or beyond the uint64 range saturate to the
  // maximum instead of converting out of range.
  std::uint64_t delay = half_ms >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(half_ms);
  return std::max(min_ms, delay);
}

}  // namespace molvex_signal
