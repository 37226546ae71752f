#pragma once
// The CRC32c of an SCTP packet (RFC 9260 appendix A), computed here rather than by usrsctp: the
// library's own loop costs a quarter of the SCTP thread during a transfer, and the CPU has an
// instruction for it. usrsctp is told the checksum is offloaded; every packet it sends gets its
// checksum here, and every packet it is fed is checked here first.
#include <cstddef>
#include <cstdint>

namespace molvex_platform::webrtc::impl {

// The checksum of the packet as the wire carries it (its checksum field, bytes 8..11, counted as
// zero); 0 for a packet shorter than the common header.
std::uint32_t sctp_packet_checksum(const std::uint8_t* packet, std::size_t length);
// Writes the checksum into the packet's checksum field.
void seal_sctp_packet(std::uint8_t* packet, std::size_t length);
// True when the packet is at least a common header long and carries its right checksum.
bool sctp_packet_intact(const std::uint8_t* packet, std::size_t length);

}  // namespace molvex_platform::webrtc::impl
