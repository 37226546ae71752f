#pragma once
// The group of the password exchange: the 2048-bit MODP group of RFC 3526 (group 14), its subgroup
// of squares of prime order q, the generator 2 and the two blinding elements M and N.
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

// Exactly 512 hexadecimal digits (either case) whose value v has 1 < v < p - 1 and v^q = 1 mod p;
// nothing for any other text. Every element received from a peer goes through here.
std::optional<BigUint> parse_group_element(std::string_view text);

// The element as 512 lower-case hexadecimal digits, left-padded with "0".
std::string biguint_hex512(const BigUint& element);

}  // namespace molvex_core::auth
