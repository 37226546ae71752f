/*
 * Checks the SPAKE group parameters and the helpers around group elements. spake_params() must
 * hand every caller, racing threads included, one instance whose p is a 2048-bit value equal to 2q
 * + 1, with generator 2 and M and N equal to the golden texts. parse_group_element is driven
 * through a table of accepted and refused texts, next to biguint_hex512, mod_p and
 * BigUint::from_hex. The concurrency test has to stay first so its threads meet the one-time
 * initialisation rather than a finished instance.
 */
#include "core/auth/spake_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/auth/labels.hpp"

namespace molvex_core::auth {
namespace {

// M and N are part of the wire protocol: a change here breaks pairing with every existing device.
constexpr std::string_view kGoldenM =
    "7e12b49f927f3866503791f02c1967f066a3bf61b718d93372c74ce7cab65777f3b6324dc9d13f938a1532a2919c224e"
    "92511532b62e1821a6fc33c12cc23396b0f79c12e9bf2dcbb373b745f9f5e59af3fcd091003ab28b12067580fa625818"
    "1097855b5a31bfd4758961a94a4506cfee745636e5926f64d29a8c86fc23470078d3335cf6eea7d656ac1e6fe2d4c3b4"
    "c17973c5d50193b83ac66ae7a8327c576c65b3692d7cd7e688d7e2175aac7c88fc27b667f5b86c974a698490e684f2bd"
    "9a9ee6733e690617897f809bb7e656357a53108f3148244ccd22fbc38ab3b75b23b3ff0d481cea2f01b3fc14a90922f3"
    "23054cde67ff819733b0a1c06de71e47";
constexpr std::string_view kGoldenN =
    "8d29927ebc286b3434d0fc114c7a7a298cffe003c489e08ef27dfb6c25a73826623b72b91c42c4c06d8ca52dc2a04759"
    "804db0fecef40770b00290370ee62957b8fffcca61998f471c5b6164dc41d99d0dfaaa5330cf7dc4aaec018019968c0e"
    "4074a6b5a175fe640000a433e8a5b0bd3170a281e7b9a650122bf5ba9be8e1489ca29d8f9a36a76562dd592273e2781b"
    "65b516dcce2810c3788dbe22ec9a7eeaf87a8b3dfee7c17e70dfc88502d2b42299b781bd4f00106c571ab7b39952077"
    "090ce492958c9a3839b0c46342d01b5129e895e8d701039de40715ae0385e9f8e0302484fe3795c53423e25eb194ea83"
    "464b94f55881015c6e527f2d3f68d7c9a";

// Left-pads hex text with '0' to the 512 digits biguint_hex512 prints, so "4" becomes 511 zeros
// then "4". The input must be at most 512 digits because the size subtraction is unsigned.
std::string padded(std::string_view hex) { return std::string(512 - hex.size(), '0') + std::string(hex); }

// Applies a small signed delta to a through OpenSSL word arithmetic. The sign picks BN_add_word or
// BN_sub_word because both take an unsigned word, so plus(p, -1) subtracts 1 from p.
BigUint plus(const BigUint& a, long delta) {
  BigUint out = a;
  if (delta >= 0) {
    BN_add_word(out.get(), static_cast<BN_ULONG>(delta));
  } else {
    BN_sub_word(out.get(), static_cast<BN_ULONG>(-delta));
  }
  return out;
}

TEST(SpakeParamsTest, ConcurrentFirstUseSeesOneInstance) {
  // The first test of this binary, so the threads race for the one-time initialisation.
  std::vector<const SpakeParams*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // i is captured by value, so each thread writes only its own slot of seen, and the vector is
  // never resized while the threads run.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &spake_params(); });
  for (auto& t : threads) t.join();
  for (const SpakeParams* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(SpakeParamsTest, GroupAndDerivedElements) {
  const SpakeParams& params = spake_params();
  EXPECT_EQ(params.p.num_bits(), 2048);
  BigUint two_q_plus_one = params.q;
  // BN_lshift1 writes 2q into two_q_plus_one. The next line adds 1 and compares the result with p,
  // so p must equal 2q + 1.
  BN_lshift1(two_q_plus_one.get(), params.q.get());
  EXPECT_EQ(plus(two_q_plus_one, 1), params.p);
  EXPECT_EQ(params.g, BigUint::from_u64(2));
  EXPECT_EQ(biguint_hex512(params.m), kGoldenM);
  EXPECT_EQ(biguint_hex512(params.n), kGoldenN);
  EXPECT_EQ(derive_group_element(kLabelM), params.m);
  // Both pass the same check as a peer's element: in the subgroup, neither 1 nor p - 1.
  EXPECT_TRUE(parse_group_element(kGoldenM));
  EXPECT_TRUE(parse_group_element(kGoldenN));
}

TEST(SpakeParamsTest, ParseGroupElementTable) {
  const SpakeParams& params = spake_params();
  const std::string p_hex = biguint_hex512(params.p);
  const std::string four = padded("4");  // 2^2, a square
  std::string four_upper_valid = biguint_hex512(params.m);
  for (char& c : four_upper_valid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool valid;
    const char* why;
  };
  // Accepted texts are exactly 512 hex digits in either case, with no sign, prefix or blank,
  // naming a value below p that is a square and neither 1 nor p - 1. 4 + p has the same residue as
  // an accepted value and is still refused, so the range is checked on the raw number, not after
  // reduction.
  const std::vector<Case> cases = {
      {four, true, "small square"},
      {padded("2"), true, "the generator"},
      {four_upper_valid, true, "upper-case digits"},
      {padded("0"), false, "zero"},
      {padded("1"), false, "one"},
      {biguint_hex512(plus(params.p, -1)), false, "p - 1 (order 2)"},
      {p_hex, false, "p itself"},
      {biguint_hex512(plus(params.p, 4)), false, "4 + p: right residue, out of range"},
      {std::string(512, 'f'), false, "above p"},
      {padded("b"), false, "11 is not a square mod p"},
      {four.substr(1), false, "511 digits"},
      {"0" + four, false, "513 digits"},
      {"", false, "empty"},
      {four.substr(0, 511) + "g", false, "non-hex digit"},
      {four.substr(0, 510) + " 4", false, "blank inside"},
      {"0x" + four.substr(2), false, "prefix"},
      {"+" + four.substr(1), false, "sign"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_group_element(c.text).has_value(), c.valid) << c.why;
  }
  EXPECT_EQ(*parse_group_element(four_upper_valid), params.m);
}

TEST(SpakeParamsTest, Hex512AndModP) {
  // The output width is fixed, so zero prints as 512 zeros rather than an empty string. mod_p
  // reduces values at or above p and leaves smaller ones alone: p + 5 gives 5 and p gives 0.
  EXPECT_EQ(biguint_hex512(BigUint::from_u64(2)), padded("2"));
  EXPECT_EQ(biguint_hex512(BigUint()), std::string(512, '0'));
  const SpakeParams& params = spake_params();
  EXPECT_EQ(mod_p(plus(params.p, 5)), BigUint::from_u64(5));
  EXPECT_EQ(mod_p(params.p), BigUint());
  EXPECT_EQ(mod_p(BigUint::from_u64(7)), BigUint::from_u64(7));
}

TEST(BigUintTest, HexForms) {
  struct Case {
    std::string in;
    std::optional<std::string> scalar_text;
  };
  // from_hex takes one or more hex digits in either case, with any number of leading zeros. to_hex
  // prints lower case without leading zeros, and "0" for zero. Empty text, a sign, a 0x prefix and
  // a trailing blank are refused.
  const std::vector<Case> cases = {
      {"0", "0"}, {"000", "0"}, {"00Ab", "ab"}, {"abc", "abc"}, {"1", "1"},
      {"", std::nullopt}, {"-1", std::nullopt}, {"0x1", std::nullopt}, {"1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = BigUint::from_hex(c.in);
    // ASSERT ends the test on a mismatch, so *c.scalar_text is never read for a case expected to
    // fail.
    ASSERT_EQ(value.has_value(), c.scalar_text.has_value()) << c.in;
    if (value) {
      EXPECT_EQ(value->to_hex(), *c.scalar_text) << c.in;
    }
  }
}

}  // namespace
}  // namespace molvex_core::auth
