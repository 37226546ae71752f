#pragma once
// Hexadecimal text of byte strings, and the constant-time comparison of received tags.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_core::auth {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit(char c);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Even-length text of hexadecimal digits (either case) to bytes; nothing for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// True when both texts denote the same bytes: equal non-zero length, the received text all
// hexadecimal digits of either case, both decodable. Every byte is compared, match or not, so a
// forged tag learns nothing from how long the check took.
bool hex_ct_eq(std::string_view received, std::string_view expected);

}  // namespace molvex_core::auth
