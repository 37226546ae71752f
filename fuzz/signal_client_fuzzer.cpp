// Text frames as a signalling server may send them, into the connection task's reading of them
// (read_server_text). Whatever comes in: an identity it keeps passes the settings file's rules, an
// ICE list it keeps is an array of at most 16 entries whose refresh is never sooner than the floor,
// and a message it hands to the core is an object with a string "type", within the reader's depth
// bound, ending the connection exactly when it is "kicked".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/json_read.hpp"
#include "core/config.hpp"
#include "signal/client/connection_policy.hpp"
#include "signal/client/server_text.hpp"

namespace {

using namespace molvex_signal;

constexpr std::uint64_t kRefreshFloorMs = 60000;

void check_ice(const std::optional<IceUpdate>& ice) {
  if (!ice) return;
  if (!ice->list.is_array() || ice->list.size() > kMaxIceServers) __builtin_trap();
  if (ice->refresh_ms && *ice->refresh_ms < kRefreshFloorMs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ServerText read = read_server_text(text, kRefreshFloorMs);
  std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, server_text::Registered>) {
          if (!molvex_core::is_device_id(r.device_id) || !molvex_core::is_device_key(r.device_key)) __builtin_trap();
          check_ice(r.ice);
        } else if constexpr (std::is_same_v<T, server_text::IceServers>) {
          check_ice(r.ice);
        } else if constexpr (std::is_same_v<T, server_text::Forward>) {
          const auto type = r.message.find("type");
          if (!r.message.is_object() || type == r.message.end() || !type->is_string()) __builtin_trap();
          if (!molvex_core::json_within_depth(r.message)) __builtin_trap();
          if (r.kicked != (type->template get<std::string>() == "kicked")) __builtin_trap();
        }
      },
      read);
  return 0;
}
