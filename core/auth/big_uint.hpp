#pragma once
// An unsigned big integer over OpenSSL's BIGNUM. Values are cleared when freed, because scalars
// derived from passwords and the exchange's random exponents pass through this type.
#include <openssl/bn.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_core::auth {

class BigUint {
 public:
  BigUint();  // zero
  BigUint(const BigUint& other);
  BigUint(BigUint&& other) noexcept;  // the moved-from value may only be assigned or destroyed
  BigUint& operator=(const BigUint& other);
  BigUint& operator=(BigUint&& other) noexcept;
  ~BigUint();

  static BigUint from_u64(std::uint64_t value);
  // Big-endian bytes.
  static BigUint from_bytes(std::span<const std::uint8_t> bytes);
  // Hexadecimal digits of either case, no prefix, not empty; nothing for any other text.
  static std::optional<BigUint> from_hex(std::string_view hex);

  // Lower-case hexadecimal without padding; zero is "0".
  std::string to_hex() const;
  // Big-endian bytes, at least `min_size` long (left-padded with zeros).
  std::vector<std::uint8_t> to_bytes(std::size_t min_size = 0) const;

  bool is_zero() const;
  int num_bits() const;
  friend bool operator==(const BigUint& a, const BigUint& b);
  friend bool operator<(const BigUint& a, const BigUint& b);

  // Marks the value secret: OpenSSL then takes its constant-time paths for it.
  void set_consttime();

  BIGNUM* get() { return bn_; }
  const BIGNUM* get() const { return bn_; }

 private:
  BIGNUM* bn_;
};

}  // namespace molvex_core::auth
