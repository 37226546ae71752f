#pragma once
// Base64 as stored in config.json: written in the standard alphabet with padding, read leniently
// so that URL-safe text, line breaks and stray characters never make a stored value unreadable.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_core {

// Standard base64 (RFC 4648, section 4) with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Never fails: accepts both the standard and the URL-safe alphabet ('+'/'-' are 62, '/'/'_' are 63),
// skips every other byte (padding, whitespace, anything else) and drops bits left over at the end.
std::vector<std::uint8_t> base64_decode_lenient(std::string_view text);

}  // namespace molvex_core
