#pragma once
// Arithmetic modulo p. Exponentiations with a secret exponent use OpenSSL's constant-time
// Montgomery ladder; the public subgroup check uses the faster variable-time one.
#include "core/auth/big_uint.hpp"

namespace molvex_core::auth::detail {

// base^exponent mod p, timing independent of the exponent's value.
BigUint pow_secret(const BigUint& base, const BigUint& exponent);
// base^exponent mod p for a public exponent (the group order q).
BigUint pow_public(const BigUint& base, const BigUint& exponent);
// a * b mod p.
BigUint mul_mod_p(const BigUint& a, const BigUint& b);
// value mod q, in constant time when the value is marked secret.
BigUint mod_q(const BigUint& value);

}  // namespace molvex_core::auth::detail
