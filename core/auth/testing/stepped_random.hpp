#pragma once
// A replayable RandomSource: byte k of the stream (counted over all calls) is (seed + 167 k) mod 256.
// 167 is odd, so any 256 consecutive bytes take every value once. Golden values of the exchange
// are computed with it.
#include <cstdint>
#include <memory>

#include "core/auth/random.hpp"

namespace molvex_core::auth::testing {

RandomSource stepped_random(std::uint8_t seed);

}  // namespace molvex_core::auth::testing
