/*
 * Computes and checks the CRC32c of SCTP packets. It uses a hardware path on x86-64 CPUs that
 * report SSE4.2 and a table-driven loop elsewhere; both update the same running value, so the
 * choice made once at startup serves every packet. The packet checksum treats its own field as
 * zero, which lets sealing and verifying share one computation.
 */
#include "platform/webrtc/sctp/impl/sctp_checksum.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace molvex_platform::webrtc::impl {
namespace {

constexpr std::size_t kSctpCommonHeader = 12;
constexpr std::size_t kChecksumOffset = 8;

// Each entry is the CRC of one byte value, so the portable loop advances one byte per lookup.
constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrc32cTable = make_crc32c_table();

std::uint32_t crc32c_portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = kCrc32cTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc, const std::uint8_t* p,
                                                              std::size_t n) {
  std::uint64_t c = crc;
  // Eight bytes per instruction; memcpy reads words that may be unaligned, and any remainder is
  // finished byte by byte.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}
// Probed once at static initialisation rather than for each packet.
const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");
#endif

std::uint32_t crc32c_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  if (kHaveSse42) return crc32c_sse42(crc, p, n);
#endif
  return crc32c_portable(crc, p, n);
}

}  // namespace

std::uint32_t sctp_packet_checksum(const std::uint8_t* packet, std::size_t length) {
  if (length < kSctpCommonHeader) return 0;
  static constexpr std::uint8_t kZero[4] = {};
  // Starts from all ones and inverts at the end; the four zero bytes stand in for bytes 8..11, so
  // the stored checksum never feeds its own computation.
  std::uint32_t crc = 0xffffffffu;
  crc = crc32c_update(crc, packet, kChecksumOffset);
  crc = crc32c_update(crc, kZero, sizeof kZero);
  crc = crc32c_update(crc, packet + kSctpCommonHeader, length - kSctpCommonHeader);
  return ~crc;
}

// The field holds the CRC's least significant byte first.
void seal_sctp_packet(std::uint8_t* packet, std::size_t length) {
  if (length < kSctpCommonHeader) return;
  const std::uint32_t crc = sctp_packet_checksum(packet, length);
  // Example: a CRC of 0x11223344 is stored as 44 33 22 11 in bytes 8..11.
  for (int i = 0; i < 4; ++i) packet[kChecksumOffset + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

bool sctp_packet_intact(const std::uint8_t* packet, std::size_t length) {
  if (length < kSctpCommonHeader) return false;
  const std::uint32_t crc = sctp_packet_checksum(packet, length);
  for (int i = 0; i < 4; ++i)
    if (packet[kChecksumOffset + i] != static_cast<std::uint8_t>(crc >> (8 * i))) return false;
  return true;
}

}  // namespace molvex_platform::webrtc::impl
