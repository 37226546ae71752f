/*
 * Defines the shared last-input timestamp and forwards both clocks to the core clock functions.
 */
#include "host/session/host_clock.hpp"

#include "core/base/clock.hpp"

namespace molvex_host {

std::atomic<std::uint64_t> last_input_ms{0};

std::uint64_t now_ms() { return molvex_core::now_ms(); }

std::uint64_t unix_time_ms() { return molvex_core::now_unix_ms(); }

}  // namespace molvex_host
