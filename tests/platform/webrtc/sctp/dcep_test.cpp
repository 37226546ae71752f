/*
 * Checks the DCEP codec. Options are written into an OPEN, parsed back and turned into channel
 * options again, with no loss. A browser's OPEN must parse and then be written back to the same
 * bytes. Truncated, unknown or badly encoded messages must parse to nothing.
 */
#include "platform/webrtc/sctp/dcep.hpp"

#include <gtest/gtest.h>

namespace molvex_platform::webrtc {
namespace {

// Lets the wire bytes of a message be written as plain integer and character literals.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

TEST(DcepTest, ChannelOptionsSurviveTheOpenMessage) {
  struct Case {
    DataChannelInit init;
    std::uint8_t channel_type;
    std::uint32_t reliability;
  };
  // Per the table, the 0x80 bit marks an unordered channel and the low bits pick reliable (0),
  // retransmit-limited (1) or lifetime-limited (2). `reliability` carries the count or the
  // milliseconds. Priority never changes the channel type.
  const Case cases[] = {
      {{}, 0x00, 0},
      {{.ordered = false}, 0x80, 0},
      {{.ordered = false, .max_retransmits = 0}, 0x81, 0},
      {{.max_retransmits = 7}, 0x01, 7},
      {{.max_packet_life_time_ms = 1500}, 0x02, 1500},
      {{.ordered = false, .max_packet_life_time_ms = 20, .protocol = "json"}, 0x82, 20},
      {{.priority = kPriorityBelowNormal}, 0x00, 0},
      {{.ordered = false, .max_retransmits = 0, .priority = kPriorityExtraHigh}, 0x81, 0},
  };
  for (const auto& c : cases) {
    // A multi-byte UTF-8 label checks that the label length counts bytes, not characters.
    auto wire = write_dcep(dcep_open_for("标签", c.init));
    ASSERT_GE(wire.size(), 12u);
    EXPECT_EQ(std::to_integer<int>(wire[0]), 0x03);
    EXPECT_EQ(std::to_integer<int>(wire[1]), c.channel_type);
    auto parsed = parse_dcep(wire);
    ASSERT_TRUE(parsed && std::holds_alternative<DcepOpen>(*parsed));
    const auto& open = std::get<DcepOpen>(*parsed);
    EXPECT_EQ(open.label, "标签");
    EXPECT_EQ(open.reliability, c.reliability);
    auto init = init_from_dcep(open);
    EXPECT_EQ(init.ordered, c.init.ordered);
    EXPECT_EQ(init.max_retransmits, c.init.max_retransmits);
    EXPECT_EQ(init.max_packet_life_time_ms, c.init.max_packet_life_time_ms);
    EXPECT_EQ(init.protocol, c.init.protocol);
    EXPECT_EQ(open.priority, c.init.priority);
    EXPECT_EQ(init.priority, c.init.priority);
  }
  // An ACK has no fields, so only its type has to survive the round trip.
  auto ack = parse_dcep(write_dcep(DcepAckMessage{}));
  EXPECT_TRUE(ack && std::holds_alternative<DcepAckMessage>(*ack));
}

TEST(DcepTest, OpenAsABrowserWritesIt) {
  // Chromium's OPEN for label "ctrl", ordered and reliable, priority 256, no protocol.
  auto wire = bytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00, 'c', 't', 'r', 'l'});
  // Layout: type, channel type, two bytes of priority (0x0100 = 256), four of reliability, label
  // length 4, protocol length 0, then the label.
  auto parsed = parse_dcep(wire);
  ASSERT_TRUE(parsed && std::holds_alternative<DcepOpen>(*parsed));
  EXPECT_EQ(std::get<DcepOpen>(*parsed).label, "ctrl");
  EXPECT_EQ(std::get<DcepOpen>(*parsed).priority, 256);
  // Writing back byte-for-byte shows that no field is reordered or padded.
  EXPECT_EQ(write_dcep(std::get<DcepOpen>(*parsed)), wire);
}

TEST(DcepTest, MalformedMessagesAreRefused) {
  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"empty", {}},
      {"unknown message type", bytes({0x07})},
      {"open cut inside the header", bytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0})},
      {"label runs past the end", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 'c', 't'})},
      {"protocol runs past the end", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xff, 0xff, 'c'})},
      {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00})},
      {"label not UTF-8", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x00, 0xc3, 0x28})},
  };
  // Each case must parse to an empty result rather than a partial message.
  for (const auto& [name, wire] : cases) EXPECT_FALSE(parse_dcep(wire)) << name;
}

}  // namespace
}  // namespace molvex_platform::webrtc
