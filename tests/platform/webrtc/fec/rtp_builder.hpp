#pragma once
// Media packets for FEC tests: a transport-wide sequence number (ID 3, changed after protection)
// on every packet and, on some, a second extension so neighbouring packets differ in layout.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace molvex_platform::webrtc::testing {

inline constexpr std::uint32_t kMediaSsrc = 0x11223344;
inline constexpr std::uint32_t kFecSsrc = 0x55667788;
inline constexpr std::uint8_t kFecPayloadType = 118;
inline constexpr std::uint8_t kTwccId = 3;

inline std::vector<std::byte> media_packet(std::uint16_t seq, std::uint32_t timestamp, std::size_t payload_bytes,
                                           bool marker, std::uint16_t twcc, bool extra_extension) {
  std::vector<std::byte> p;
  auto put = [&](unsigned v) { p.push_back(std::byte(v & 0xff)); };
  put(0x90);  // V=2, X
  put((marker ? 0x80 : 0) | 102);
  put(seq >> 8);
  put(seq);
  for (int s = 24; s >= 0; s -= 8) put(timestamp >> s);
  for (int s = 24; s >= 0; s -= 8) put(kMediaSsrc >> s);
  put(0xbe);
  put(0xde);
  put(0);
  put(extra_extension ? 2 : 1);  // words
  put((kTwccId << 4) | 1);       // two bytes
  put(twcc >> 8);
  put(twcc);
  if (extra_extension) {
    put((1 << 4) | 3);  // ID 1, four bytes ("mid0")
    for (char c : {'m', 'i', 'd', '0'}) put(static_cast<unsigned char>(c));
  } else {
    put(0);
  }
  for (std::size_t i = 0; i < payload_bytes; ++i) put(static_cast<unsigned>(seq * 31 + i * 7));
  return p;
}

// What the receiver can get back: the packet with the transport-wide value zeroed.
inline std::vector<std::byte> protected_form(std::vector<std::byte> packet) {
  packet[17] = std::byte{0};
  packet[18] = std::byte{0};
  return packet;
}

}  // namespace molvex_platform::webrtc::testing
