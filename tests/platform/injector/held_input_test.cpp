// The held-input message between the poster and its release guard.
#include "platform/injector/held_input.hpp"
#include "platform/injector/held_input_record.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <string>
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

// The record a guard leaves for the next start: read back as written, and anything malformed (a
// file cut short, another program's file, one in the earlier form without its server's instance) names nothing;
// an empty instance (none known) is well formed.
TEST(HeldInputRecord, ReadsBackWhatWasWrittenAndNothingMalformed) {
  HeldInputRecord record{":7", "0123456789abcdef0123456789abcdef", {}};
  record.held.keys.set(37);
  record.held.keys.set(255);
  record.held.buttons = 0b11;
  const std::string text = held_input_record_text(record);
  auto back = parse_held_input_record(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->display, ":7");
  EXPECT_EQ(back->server, record.server);
  EXPECT_EQ(back->held, record.held);
  const std::string hex_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  const std::string server_line = record.server + "\n";
  for (const std::string& bad :
       {std::string(), std::string("\n") + server_line + hex_line, text.substr(0, text.size() - 1),
        text.substr(0, text.size() - 3) + "\n", ":7\n" + server_line + std::string(66, 'g') + "\n", text + "x",
        ":7\n" + hex_line, ":7\n" + std::string(65, 'a') + "\n" + hex_line}) {
    EXPECT_FALSE(parse_held_input_record(bad)) << bad;
  }
  auto unknown = parse_held_input_record(":7\n\n" + hex_line);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->server, "");
  char folder[] = "/tmp/molvex-record-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const auto path = held_input_record_path(folder, 99);
  EXPECT_TRUE(write_held_input_record(path, record));
  auto read = read_held_input_record(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->held, record.held);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace molvex_platform::injector
