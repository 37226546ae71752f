/*
 * Builds the parameters of the password exchange once and serves them, with the modular arithmetic
 * done on them. build_group reads the prime from its hex text and checks it against OpenSSL's RFC
 * 3526 copy. It then derives q = (p - 1) / 2, sets g = 2, prepares a Montgomery context for p, and
 * hashes the labels into M and N. group() keeps that Group in a function-local static, and every
 * other function only reads it. Each helper makes its own BN_CTX per call, so no scratch state is
 * shared between threads. Any failed OpenSSL call panics instead of returning an error.
 */
#include "core/auth/spake_params.hpp"

#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/auth/hex.hpp"
#include "core/auth/impl/group_math.hpp"
#include "core/auth/labels.hpp"
#include "core/base/panic.hpp"

namespace molvex_core::auth {
namespace {

// RFC 3526, section 3: the 2048-bit MODP group (id 14).
constexpr std::string_view kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
// 512 hex digits are 256 bytes, or 2048 bits, the same width biguint_hex512 and
// parse_group_element use.
static_assert(kPrimeHex.size() == 512);

struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct MontDeleter {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;

// Panics when allocation fails, so callers never hold a null context.
BnCtx new_ctx() {
  BnCtx ctx(BN_CTX_new());
  if (!ctx) panic("BN_CTX_new: out of memory");
  return ctx;
}

// The BN functions used here return 1 on success; any other result panics with `what`.
void check(int ok, const char* what) {
  if (ok != 1) panic(what);
}

// The parameters with what arithmetic needs beside them. The Montgomery context is only read after
// construction, which OpenSSL allows from several threads at once.
struct Group {
  SpakeParams params;
  BigUint p_minus_1;
  std::unique_ptr<BN_MONT_CTX, MontDeleter> mont;
};

// BN_nnmod's remainder is never negative and lies in [0, modulus).
BigUint bare_mod(const BigUint& value, const BigUint& modulus) {
  BigUint out;
  auto ctx = new_ctx();
  check(BN_nnmod(out.get(), value.get(), modulus.get(), ctx.get()), "BN_nnmod failed");
  return out;
}

// Computed once for p in build_group and then reused by every exponentiation, so no call
// recomputes it.
std::unique_ptr<BN_MONT_CTX, MontDeleter> mont_for(const BigUint& modulus) {
  std::unique_ptr<BN_MONT_CTX, MontDeleter> mont(BN_MONT_CTX_new());
  if (!mont) panic("BN_MONT_CTX_new: out of memory");
  auto ctx = new_ctx();
  check(BN_MONT_CTX_set(mont.get(), modulus.get(), ctx.get()), "BN_MONT_CTX_set failed");
  return mont;
}

// Takes the Group explicitly because build_group calls it while the static in group() is still
// being initialised, and calling group() there would re-enter that initialisation.
BigUint derive_with(const Group& group, std::string_view label) {
  std::vector<std::uint8_t> digests;
  digests.reserve(5 * SHA512_DIGEST_LENGTH);
  for (int i = 0; i < 5; ++i) {
    // The five inputs are "label|0" through "label|4". Their 5 × 64 = 320 digest bytes are 512
    // bits wider than p, which keeps the bias of the reduction negligible.
    std::string text = std::string(label) + "|" + std::to_string(i);
    std::uint8_t digest[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    digests.insert(digests.end(), digest, digest + SHA512_DIGEST_LENGTH);
  }
  BigUint reduced = bare_mod(BigUint::from_bytes(digests), group.params.p);
  BigUint out;
  auto ctx = new_ctx();
  // Squaring mod the safe prime p puts the result in the subgroup of squares, of order q, whatever
  // the reduced value was.
  check(BN_mod_sqr(out.get(), reduced.get(), group.params.p.get(), ctx.get()), "BN_mod_sqr failed");
  return out;
}

std::unique_ptr<Group> build_group() {
  auto group = std::make_unique<Group>();
  auto& params = group->params;
  auto p = BigUint::from_hex(kPrimeHex);
  if (!p) panic("group prime text is not hexadecimal");
  params.p = std::move(*p);
  // The text above is the one place the prime is written; check it against OpenSSL's copy so a
  // damaged digit cannot silently leave us with a weak group.
  BigUint reference;
  // A null return means OpenSSL could not fill `reference`, and that is treated the same as a
  // mismatch.
  if (BN_get_rfc3526_prime_2048(reference.get()) == nullptr || !(reference == params.p)) {
    panic("group prime differs from RFC 3526 group 14");
  }
  // p - 1 is kept beside the parameters because parse_group_element uses it as the upper bound on
  // a peer's element.
  check(BN_sub(group->p_minus_1.get(), params.p.get(), BN_value_one()), "BN_sub failed");
  // Shifting right by one halves the even p - 1, giving q.
  check(BN_rshift1(params.q.get(), group->p_minus_1.get()), "BN_rshift1 failed");
  params.g = BigUint::from_u64(2);
  group->mont = mont_for(params.p);
  params.m = derive_with(*group, kLabelM);
  params.n = derive_with(*group, kLabelN);
  return group;
}

const Group& group() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const std::unique_ptr<Group> instance = build_group();
  return *instance;
}

}  // namespace

const SpakeParams& spake_params() { return group().params; }

BigUint derive_group_element(std::string_view label) { return derive_with(group(), label); }

BigUint mod_p(const BigUint& value) { return bare_mod(value, group().params.p); }

// For example, the element 4 = 2² passes: it has 512 digits once padded, it lies between 1 and p -
// 1, and 4^q = 2^(p-1) = 1 mod p. Text of 511 digits is refused before it is parsed.
std::optional<BigUint> parse_group_element(std::string_view text) {
  if (text.size() != 512) return std::nullopt;
  auto value = BigUint::from_hex(text);
  if (!value) return std::nullopt;
  const Group& g = group();
  // The first comparison refuses 0 and 1. The second refuses p - 1 and everything above it,
  // including values of p or more that 512 digits can still spell.
  if (BN_cmp(value->get(), BN_value_one()) <= 0 || !(*value < g.p_minus_1)) return std::nullopt;
  // Only the subgroup of squares is allowed: an element of order 2q would leak a password bit.
  BigUint power = detail::pow_public(*value, g.params.q);
  if (!BN_is_one(power.get())) return std::nullopt;
  return value;
}

// Pads the element to 256 bytes, so a small value such as 4 still yields 512 digits: 510 zeros and
// "04".
std::string biguint_hex512(const BigUint& element) { return hex_lower(element.to_bytes(256)); }

namespace detail {

// Uses the constant-time Montgomery exponentiation, so the exponent's bits do not show in timing;
// it is meant for secret exponents.
BigUint pow_secret(const BigUint& base, const BigUint& exponent) {
  const Group& g = group();
  BigUint out;
  auto ctx = new_ctx();
  check(BN_mod_exp_mont_consttime(out.get(), base.get(), exponent.get(), g.params.p.get(), ctx.get(),
                                  g.mont.get()),
        "BN_mod_exp_mont_consttime failed");
  return out;
}

// The faster, non-constant-time exponentiation, suited to public exponents such as q in the
// membership check.
BigUint pow_public(const BigUint& base, const BigUint& exponent) {
  const Group& g = group();
  BigUint out;
  auto ctx = new_ctx();
  check(BN_mod_exp_mont(out.get(), base.get(), exponent.get(), g.params.p.get(), ctx.get(), g.mont.get()),
        "BN_mod_exp_mont failed");
  return out;
}

BigUint mul_mod_p(const BigUint& a, const BigUint& b) {
  const Group& g = group();
  BigUint out;
  auto ctx = new_ctx();
  check(BN_mod_mul(out.get(), a.get(), b.get(), g.params.p.get(), ctx.get()), "BN_mod_mul failed");
  return out;
}

// Reduces mod q, not p, and marks the output constant-time before the reduction writes into it.
BigUint mod_q(const BigUint& value) {
  BigUint out;
  out.set_consttime();
  auto ctx = new_ctx();
  check(BN_nnmod(out.get(), value.get(), group().params.q.get(), ctx.get()), "BN_nnmod failed");
  return out;
}

}  // namespace detail
}  // namespace molvex_core::auth
