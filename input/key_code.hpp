#pragma once
// Browser key codes (DOM KeyboardEvent.code: physical key positions, independent of layout) to the
// key descriptors the injector posts. Pure functions, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_input {

struct KeyDescriptor {
  std::string code;                          // the DOM code after the controller remap
  std::optional<std::uint16_t> mac_key_code;  // macOS virtual key (kVK_*); none for accepted keys without one

  bool operator==(const KeyDescriptor&) const = default;
};

enum class Platform { mac, win, linux, unknown };

// "mac"/"darwin" → mac, "win"/"win32" → win, "linux" → linux; anything else (case included) → unknown.
Platform normalize_platform(std::string_view text);

// The code with the shortcut modifier swapped so that the controller's habit works on this host:
// on a mac host a win or linux controller's Control becomes Command; on a linux (or win) host a mac
// controller's Command becomes Control. Every other pair leaves the code alone.
std::string remap_for_host(std::string_view code, std::string_view controller_platform,
                           std::string_view host_platform);

// Remaps the code for the host, then looks it up (exact, case-sensitive). No descriptor: not a key
// we know, and the caller does nothing. The host defaults to "mac", the table's own platform.
std::optional<KeyDescriptor> map_key_code(std::string_view code, std::string_view controller_platform,
                                          std::string_view host_platform = "mac");

}  // namespace molvex_input
