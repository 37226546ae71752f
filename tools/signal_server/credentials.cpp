/*
 * Issues and checks the credentials the signal server gives devices. IDs and keys come from
 * OpenSSL's RAND_bytes, and a failed draw calls molvex_core::panic instead of returning bytes.
 * Presented keys are compared with CRYPTO_memcmp.
 */
#include "credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/base/panic.hpp"

namespace molvex_tools {

namespace {

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) molvex_core::panic("随机数生成失败");
  return out;
}

}  // namespace

std::string random_device_id() {
  auto bytes = random_bytes<8>();
  std::uint64_t value = 0;
  // The eight bytes are folded big-endian into one 64-bit value, first byte highest.
  for (auto b : bytes) value = (value << 8) | b;
  // value % 900000000 is 0 to 899999999, so adding 100000000 gives 100000000 to 999999999: always
  // nine digits, never a leading 0, which is exactly what is_device_id accepts.
  return std::to_string(100000000 + value % 900000000);
}

std::string random_device_key() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : random_bytes<32>()) {
    // High nibble first, so byte 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool is_device_id(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_device_key(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal without a byte comparison.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace molvex_tools
