#pragma once
#include <cstdint>

namespace molvex_core {

// Monotonic milliseconds counted from the first call, plus one, so 0 can mean "never".
std::uint64_t now_ms();
// Wall-clock Unix time in milliseconds (0 if the clock is set before 1970), for stamps shown or stored.
std::uint64_t now_unix_ms();

}  // namespace molvex_core
