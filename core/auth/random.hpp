#pragma once
// Secure random bytes, the temporary code and the challenge nonce. Everything that draws random
// bytes takes a RandomSource, defaulting to the system's, so tests can replay an exchange exactly.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_core::auth {

// Fills the span completely. The system source never returns on failure: it ends the process.
using RandomSource = std::function<void(std::span<std::uint8_t> out)>;

// OpenSSL's DRBG, seeded from the kernel's entropy source.
const RandomSource& system_random();

// n bytes from the source.
std::vector<std::uint8_t> random_bytes(std::size_t n, const RandomSource& random = system_random());

// The 32 characters a temporary code is made of: no I, O, 0 or 1, which users confuse.
inline constexpr std::string_view kTempCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Eight characters of the alphabet, each byte picking index (b & 31): 256 is a multiple of 32, so
// every character is equally likely.
std::string gen_temp_code(const RandomSource& random = system_random());

// A fresh challenge nonce: 16 random bytes, hex-encoded in lower case.
std::string gen_nonce(const RandomSource& random = system_random());

}  // namespace molvex_core::auth
