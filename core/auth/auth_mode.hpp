#pragma once
// The two ways a viewer may prove itself, and the session key the proof yields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_core::auth {

// temp: the host's temporary code; fixed: its fixed password. Wherever modes are walked, temp
// comes first, so a text valid for both is reported as temp.
enum class AuthMode : std::uint8_t { temp = 0, fixed = 1 };
inline constexpr std::array<AuthMode, 2> kAuthModes = {AuthMode::temp, AuthMode::fixed};

// "temp" or "fixed": keys of the per-mode objects in peer messages, and part of hashed texts.
std::string_view auth_mode_name(AuthMode mode);
// Exactly "temp" or "fixed"; nothing for any other text.
std::optional<AuthMode> auth_mode_from_name(std::string_view name);

// The 32 bytes both ends share after a successful exchange.
using SessionKey = std::array<std::uint8_t, 32>;

// HMAC-SHA256 of the message under the session key, as 64 lower-case hexadecimal characters.
std::string hmac_sha256_hex(const SessionKey& key, std::string_view message);

}  // namespace molvex_core::auth
