#pragma once
// The password exchange works in RFC 3526's group 14 (a 2048-bit safe prime p): in the prime-order
// subgroup of squares, with generator 2 and the blinding elements M and N.
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/big_uint.hpp"

namespace molvex_core::auth {

struct SpakeParams {
  BigUint p;
  BigUint q;  // (p - 1) / 2
  BigUint g;  // 2
  BigUint m;  // from kLabelM
  BigUint n;  // from kLabelN
};

// Built on first use, once per process, safely when first used from several threads at once.
const SpakeParams& spake_params();

// M or N for a label: SHA-512 of "{label}|{i}" for i = 0..4, concatenated (320 bytes) and read
// big-endian, reduced mod p, then squared mod p so that it lies in the subgroup of order q.
BigUint derive_group_element(std::string_view label);

// The value reduced modulo p.
BigUint mod_p(const BigUint& value);

// A peer's element, accepted only as 512 hex digits (either case) naming a member of the subgroup
// other than 1 and p - 1 (checked by v^q mod p); anything else gives nothing.
std::optional<BigUint> parse_group_element(std::string_view text);

// The element as 512 lower-case hexadecimal digits, left-padded with "0".
std::string biguint_hex512(const BigUint& element);

}  // namespace molvex_core::auth
