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

// Never fails, so a text from any writer opens: either alphabet is read ('+' or '-' is 62, '/' or '_'
// is 63), every other byte (padding, whitespace, anything else) is skipped and leftover bits dropped.
std::vector<std::uint8_t> base64_decode_lenient(std::string_view text);

}  // namespace molvex_core
