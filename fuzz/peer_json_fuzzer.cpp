// JSON text from outside the process (signalling frames, peer data-channel messages, the update
// manifest): the one reader must refuse or accept without crashing, never hand out a value nested
// past its bound, and whatever it accepts must serialise and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = molvex_core::json_read(text);
  if (!value) return 0;
  if (!molvex_core::json_within_depth(*value)) __builtin_trap();
  const std::string dumped = value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto again = molvex_core::json_read(dumped);
  if (!again) __builtin_trap();
  // Invalid UTF-8 is replaced on the way out, so only valid texts must round-trip exactly.
  if (dumped == value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::ignore) && *again != *value)
    __builtin_trap();
  return 0;
}
