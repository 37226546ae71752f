/*
 * Checks the checksum helpers against usrsctp's own CRC32c and checks sealing. The first test
 * computes ours on random bytes and only then zeroes bytes 8 to 11 for usrsctp, so equality shows
 * ours counts that field as zero whatever it holds.
 */
#include "platform/webrtc/sctp/impl/sctp_checksum.hpp"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <random>
#include <vector>

namespace molvex_platform::webrtc::impl {
namespace {

// Fills every byte from the generator; the fixed seeds below draw the same packets on each run.
std::vector<std::uint8_t> random_packet(std::size_t length, std::mt19937& random) {
  std::vector<std::uint8_t> packet(length);
  for (auto& b : packet) b = static_cast<std::uint8_t>(random());
  return packet;
}

TEST(SctpChecksum, AgreesWithUsrsctpOnEveryLengthAndOffset) {
  std::mt19937 random(7);
  for (std::size_t length : {12u, 13u, 15u, 16u, 19u, 20u, 28u, 100u, 1187u, 1200u, 4099u}) {
    // Allocating start extra bytes and skipping them puts the packet 1 or 3 bytes off the vector's
    // start.
    for (std::size_t start : {0u, 1u, 3u}) {  // unaligned buffers too
      auto bytes = random_packet(length + start, random);
      std::uint8_t* packet = bytes.data() + start;
      const auto ours = sctp_packet_checksum(packet, length);
      std::fill(packet + 8, packet + 12, 0);  // usrsctp's own computation needs the field cleared
      EXPECT_EQ(ours, usrsctp_crc32c(packet, length)) << length << " at " << start;
    }
  }
}

TEST(SctpChecksum, ASealedPacketIsIntactAndAnyChangedByteBreaksIt) {
  std::mt19937 random(11);
  auto packet = random_packet(1200, random);
  EXPECT_FALSE(sctp_packet_intact(packet.data(), packet.size()));
  seal_sctp_packet(packet.data(), packet.size());
  EXPECT_TRUE(sctp_packet_intact(packet.data(), packet.size()));
  for (std::size_t at : {0u, 7u, 8u, 11u, 12u, 600u, 1199u}) {
    auto changed = packet;
    changed[at] ^= 0x20;
    EXPECT_FALSE(sctp_packet_intact(changed.data(), changed.size())) << at;
  }
  // Eleven bytes, one short of the smallest length checked above, is not intact and checksums to
  // 0.
  EXPECT_FALSE(sctp_packet_intact(packet.data(), 11));
  EXPECT_EQ(sctp_packet_checksum(packet.data(), 11), 0u);
}

}  // namespace
}  // namespace molvex_platform::webrtc::impl
