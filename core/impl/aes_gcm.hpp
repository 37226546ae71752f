#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag, through OpenSSL's EVP interface.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace molvex_core::aes_gcm {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// ciphertext ‖ tag; none only when the cipher library fails.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeyBytes> key,
                                              std::span<const std::uint8_t, kNonceBytes> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> plaintext);

// The plaintext, or none when the tag does not authenticate ciphertext and associated data.
std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t, kKeyBytes> key,
                                              std::span<const std::uint8_t, kNonceBytes> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t, kTagBytes> tag);

}  // namespace molvex_core::aes_gcm
