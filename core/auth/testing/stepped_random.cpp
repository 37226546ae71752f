/*
 * A replayable test random source; the counter sits behind a shared pointer, so copies continue
 * one stream.
 */
#include "core/auth/testing/stepped_random.hpp"

namespace molvex_core::auth::testing {

RandomSource stepped_random(std::uint8_t seed) {
  auto position = std::make_shared<std::uint64_t>(0);
  return [seed, position](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(seed + 167 * (*position)++);
  };
}

}  // namespace molvex_core::auth::testing
