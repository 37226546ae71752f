#pragma once
// The application state published to the main page ("app:state") and the tray, debounced by 16 ms.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/core.hpp"

namespace molvex_core {

inline constexpr std::uint64_t kPublishDebounceMs = 16;

// Built under the core's lock.
Json app_state_json(CoreState& state);
// Lock, build, flush, unlock.
Json state_snapshot_and_flush(const Core& core);
// Schedules one publish unless one is already pending.
void request_state_publish(const Core& core);

// Scheme and host, both ASCII-lower-cased; none without "://" or with an empty host.
std::optional<std::pair<std::string, std::string>> url_host(std::string_view url);
// A plain ws:// URL to a host that is not on this machine or a private network.
bool server_insecure(std::string_view url);

}  // namespace molvex_core
