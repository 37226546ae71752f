#pragma once
// DOM key codes (physical positions) to XKB key names, the layout-independent names the X server's
// keymap gives its keycodes ("AC01" is the key where a US layout has A).
#include <optional>
#include <string_view>

namespace molvex_platform::injector {

// The XKB key name for a DOM code, or none when an X keyboard has no such key ("Fn").
std::optional<std::string_view> xkb_key_name(std::string_view dom_code);

}  // namespace molvex_platform::injector
