// The held-input message between the poster and its release guard.
#include "platform/injector/held_input.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace molvex_platform::injector {
namespace {

TEST(HeldInput, MessageCarriesEveryKeyAndButton) {
  HeldInput held;
  for (std::size_t k : {0u, 8u, 37u, 50u, 255u}) held.keys.set(k);
  held.buttons = 0b101;
  std::array<std::uint8_t, kHeldInputBytes> message{};
  encode_held_input(held, message);
  // Keycode k in byte k / 8, bit k % 8, as XQueryKeymap places it.
  EXPECT_EQ(message[0], 0x01);
  EXPECT_EQ(message[1], 0x01);
  EXPECT_EQ(message[4], 0x20);
  EXPECT_EQ(message[6], 0x04);
  EXPECT_EQ(message[31], 0x80);
  EXPECT_EQ(message[32], 0b101);
  auto back = decode_held_input(message);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, held);
  EXPECT_TRUE(decode_held_input(std::array<std::uint8_t, kHeldInputBytes>{})->empty());
}

TEST(HeldInput, MessageOfAnotherLengthIsRefused) {
  for (std::size_t size : {0u, 1u, 32u, 34u, 64u}) {
    std::vector<std::uint8_t> bytes(size, 0xff);
    EXPECT_FALSE(decode_held_input(bytes)) << size;
  }
}

}  // namespace
}  // namespace molvex_platform::injector
