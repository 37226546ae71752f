#pragma once
// FlexFEC-03 (draft-ietf-payload-flexible-fec-scheme-03) as libwebrtc reads it: one protected SSRC,
// R and F bits clear, and a packet mask of 15, 46 or 109 bits whose K bits say where it ends. The
// encoder and decoder are pure packet transforms over whole RTP packets (after SRTP on receive,
// before it on send); neither keeps time.
//
// What negotiation must hand both sides: the flexfec-03 payload type, the FEC SSRC and the protected
// media SSRC (a=ssrc-group:FEC-FR <media> <fec>), and the IDs of the header extensions whose value
// changes after protection (transport-wide-cc, abs-send-time, toffset). libwebrtc zeroes those in
// every media packet before the XOR, so we do the same on both sides: otherwise a packet whose
// extension layout differs from its neighbours' is recovered with corrupted payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace molvex_platform::webrtc {

inline constexpr std::size_t kFlexfecMaxMediaPackets = 48;   // per group, as libwebrtc allows
inline constexpr std::size_t kRtpHeaderBytes = 12;
inline constexpr std::size_t kFlexfecMaxPacketBytes = 1500;  // libwebrtc refuses larger recoveries
inline constexpr std::uint16_t kFlexfecMaxOffset = 108;       // the 109-bit mask

struct FlexfecStream {
  std::uint8_t payload_type = 0;
  std::uint32_t fec_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint8_t> mutable_extension_ids;
};

// The FlexFEC header that follows the FEC packet's own RTP header.
struct FlexfecHeader {
  std::uint8_t recovery_byte0 = 0;      // P, X, CC of the protected packets, XORed (R, F clear)
  std::uint8_t recovery_byte1 = 0;      // M and PT, XORed
  std::uint16_t length_recovery = 0;    // payload lengths (packet size - 12), XORed
  std::uint32_t timestamp_recovery = 0;
  std::uint32_t protected_ssrc = 0;
  std::uint16_t sequence_base = 0;
  std::vector<std::uint16_t> offsets;   // protected packets: sequence_base + offset, ascending, < 109
  std::size_t header_bytes = 0;         // 20, 24 or 32: where the repair payload starts
};

// Parses the RTP payload of a FlexFEC packet. None when it is one libwebrtc would drop too: R or F
// set, not exactly one SSRC, truncated, all K bits clear, or an empty mask.
std::optional<FlexfecHeader> parse_flexfec_header(std::span<const std::byte> payload);
// Writes the header (the smallest mask form that holds the largest offset) at the front of `out`,
// which must hold flexfec_header_bytes(offsets) bytes.
void write_flexfec_header(const FlexfecHeader& header, std::span<std::byte> out);
std::size_t flexfec_header_bytes(std::span<const std::uint16_t> offsets);

}  // namespace molvex_platform::webrtc
