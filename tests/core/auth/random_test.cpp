#include "core/auth/random.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/auth/testing/stepped_random.hpp"

namespace molvex_core::auth {
namespace {

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomTest, TempCodeUsesEveryCharacterEquallyOften) {
  // 256 consecutive stepped bytes take every byte value once: 32 codes cover them all, and each of
  // the 32 characters must then appear exactly 8 times.
  RandomSource all_bytes = testing::stepped_random(0);
  std::map<char, int> counts;
  for (int i = 0; i < 32; ++i) {
    for (char c : gen_temp_code(all_bytes)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 32u);
  for (const auto& [c, n] : counts) EXPECT_EQ(n, 8) << c;
  EXPECT_EQ(gen_temp_code(testing::stepped_random(3)), "DLT29GPW");
}

TEST(RandomTest, SystemCodesAndNonces) {
  for (int i = 0; i < 200; ++i) {
    std::string code = gen_temp_code();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_of("IO01"), std::string::npos) << code;
    EXPECT_EQ(code.find_first_not_of(kTempCodeAlphabet), std::string::npos) << code;
  }
  std::string nonce = gen_nonce();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(is_lower_hex(nonce)) << nonce;
  EXPECT_NE(nonce, gen_nonce());
  EXPECT_EQ(gen_nonce(testing::stepped_random(4)), "04ab52f9a047ee953ce38a31d87f26cd");
}

TEST(RandomTest, RandomBytesSizes) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(1).size(), 1u);
  // Longer than one 256-byte piece; all zeros would mean a piece was left unfilled.
  auto big = random_bytes(700);
  ASSERT_EQ(big.size(), 700u);
  EXPECT_NE(std::count(big.begin() + 600, big.end(), 0), 100);
}

}  // namespace
}  // namespace molvex_core::auth
