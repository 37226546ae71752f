#pragma once
#include <string>
#include <string_view>

namespace molvex_tools {

// Nine decimal digits, the first not 0, from the system's secure random source.
std::string random_device_id();
// 32 random bytes as 64 lower-case hex digits.
std::string random_device_key();
bool is_device_id(std::string_view text);
// The form the devices keep: hex, 16 to 128 characters.
bool is_device_key(std::string_view text);
// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace molvex_tools
