#pragma once
// The FlexFEC-03 repair header (draft-ietf-payload-flexible-fec-scheme-03 section 4.2, flexible
// mask, one protected SSRC) exactly as libwebrtc reads and writes it. Chromium reads this layout
// only; any other corrupts its pictures.
//
//     0                   1                   2                   3
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  0 |R|F|P|X|  CC   |M| PT recovery |        length recovery        |
//  4 |                          TS recovery                          |
//  8 |   SSRCCount   |                    reserved                   |
// 12 |                             SSRC_i                            |
// 16 |           SN base_i           |k|          Mask [0-14]        |
// 20 |k|                   Mask [15-45] (optional)                   |
// 24 |k|                                                             |
// 28 |                   Mask [46-108] (optional)                    |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// A set k bit ends the mask: masks are 15, 46 or 109 bits, the header 20, 24 or 32 bytes, and
// the third k bit is always set (libwebrtc drops a repair packet without it). Mask bit i protects
// sequence number SN base + i. R and F are 0 (flexible mask, no retransmission). Length recovery
// is the XOR of each protected packet's size minus its 12-byte fixed header; the payload after
// this header is the XOR of everything after those 12 bytes, zero-padded to the longest.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/byte_reader.hpp"

namespace molvex_platform::webrtc::rtp {

inline constexpr size_t kFlexfecMaxMaskBits = 109;  // offsets 0..108 (15 + 31 + 63)

struct FlexfecHeader {
  uint8_t byte0_recovery = 0;  // P, X, CC bits (R and F clear)
  uint8_t byte1_recovery = 0;  // M and PT
  uint16_t length_recovery = 0;
  uint32_t timestamp_recovery = 0;
  uint32_t protected_ssrc = 0;
  uint16_t sequence_base = 0;
  std::vector<uint16_t> offsets;  // protected sequence numbers as offsets from the base, ascending
};

// `payload`: the repair packet's RTP payload. Gives the header and its size in bytes; nothing for
// R or F set, an SSRC count other than 1, a short header or an empty mask.
std::optional<std::pair<FlexfecHeader, size_t>> parse_flexfec_header(ByteView payload);

// The smallest of the three layouts that holds the largest offset; nothing past offset 108.
std::optional<Bytes> write_flexfec_header(const FlexfecHeader& header);

}  // namespace molvex_platform::webrtc::rtp
