/*
 * Converts between bytes and hexadecimal text, and compares received hex tags with expected ones
 * through OpenSSL's CRYPTO_memcmp.
 */
#include "core/auth/hex.hpp"

#include <openssl/crypto.h>

namespace molvex_core::auth {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so byte 0x3a gives "3a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  // Odd lengths are rejected before any digit is read; empty text gives an empty vector.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool hex_ct_eq(std::string_view received, std::string_view expected) {
  // Checking the lengths first guarantees both decoded buffers have the same size for
  // CRYPTO_memcmp. Case is ignored, so "AB" equals "ab" because both decode to 0xab.
  if (received.empty() || received.size() != expected.size()) return false;
  auto a = hex_decode(received);
  auto b = hex_decode(expected);
  if (!a || !b) return false;
  return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

}  // namespace molvex_core::auth
