/*
 * Two millisecond clocks: a steady one counted from its first call and offset by one, and the Unix
 * wall clock, clamped at 0.
 */
#include "core/base/clock.hpp"

#include <chrono>

namespace molvex_core {

std::uint64_t now_ms() {
  // Set at the first call, so that call returns 1, never 0.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + 1;
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace molvex_core
