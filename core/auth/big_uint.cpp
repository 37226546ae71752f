/*
 * Each BigUint owns one BIGNUM, allocated on construction and freed with BN_clear_free so its
 * memory is wiped. Any allocation or conversion failure panics instead of returning an error.
 * Copies duplicate the BIGNUM and moves hand over the pointer. Conversions go through big-endian
 * bytes in both directions, and the hex forms are built on top of those bytes.
 */
#include "core/auth/big_uint.hpp"

#include <algorithm>
#include <utility>

#include "core/auth/hex.hpp"
#include "core/base/panic.hpp"

namespace molvex_core::auth {
namespace {

BIGNUM* new_bn() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) panic("BN_new: out of memory");
  return bn;
}

}  // namespace

BigUint::BigUint() : bn_(new_bn()) {}

BigUint::BigUint(const BigUint& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) panic("BN_dup: out of memory");
}

// Leaves other holding nullptr.
BigUint::BigUint(BigUint&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}

BigUint& BigUint::operator=(const BigUint& other) {
  if (this != &other) {
    // This is copy-and-swap: a failing BN_dup panics before this object changes, and the old value
    // is wiped and freed when copy is destroyed.
    BigUint copy(other);
    std::swap(bn_, copy.bn_);
  }
  return *this;
}

BigUint& BigUint::operator=(BigUint&& other) noexcept {
  // Swapping instead of freeing means other takes the old value and clears it when it is
  // destroyed.
  std::swap(bn_, other.bn_);
  return *this;
}

BigUint::~BigUint() { BN_clear_free(bn_); }

BigUint BigUint::from_u64(std::uint64_t value) {
  BigUint out;
  if (BN_set_word(out.bn_, value) != 1) panic("BN_set_word failed");
  return out;
}

BigUint BigUint::from_bytes(std::span<const std::uint8_t> bytes) {
  BigUint out;
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out.bn_) == nullptr) {
    panic("BN_bin2bn failed");
  }
  return out;
}

std::optional<BigUint> BigUint::from_hex(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  // Decoded by hand: BN_hex2bn would accept a sign and stop quietly at the first bad digit.
  std::vector<std::uint8_t> bytes((hex.size() + 1) / 2);
  std::size_t odd = hex.size() % 2;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    int d = hex_digit(hex[i]);
    if (d < 0) return std::nullopt;
    std::size_t nibble = i + odd;  // position counted as if left-padded to even length
    // Example: for "abc", odd = 1. 'a' lands at nibble 1, the low half of byte 0; 'b' lands at
    // nibble 2 and 'c' at nibble 3, filling byte 1. The bytes are 0a bc.
    bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? d << 4 : d);
  }
  return from_bytes(bytes);
}

std::string BigUint::to_hex() const {
  std::string out = hex_lower(to_bytes());
  auto first = out.find_first_not_of('0');
  // Zero has no bytes, so the hex text is empty, find_first_not_of gives npos, and the result is
  // "0".
  if (first == std::string::npos) return "0";
  return out.substr(first);
}

std::vector<std::uint8_t> BigUint::to_bytes(std::size_t min_size) const {
  // min_size never truncates: a larger value keeps all of its bytes.
  std::size_t size = std::max<std::size_t>(min_size, static_cast<std::size_t>(BN_num_bytes(bn_)));
  std::vector<std::uint8_t> out(size);
  if (BN_bn2binpad(bn_, out.data(), static_cast<int>(size)) < 0) panic("BN_bn2binpad failed");
  return out;
}

bool BigUint::is_zero() const { return BN_is_zero(bn_) == 1; }

int BigUint::num_bits() const { return BN_num_bits(bn_); }

bool operator==(const BigUint& a, const BigUint& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

bool operator<(const BigUint& a, const BigUint& b) { return BN_cmp(a.bn_, b.bn_) < 0; }

void BigUint::set_consttime() { BN_set_flags(bn_, BN_FLG_CONSTTIME); }

}  // namespace molvex_core::auth
