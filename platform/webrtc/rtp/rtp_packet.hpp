#pragma once
// RTP packets (RFC 3550) with RFC 8285 header extensions, one-byte and two-byte forms.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/bytes/byte_reader.hpp"

namespace molvex_platform::webrtc::rtp {

// The shared byte reader and writer, under the names RTP code and its callers use.
using bytes::ByteReader;
using bytes::ByteView;
using bytes::Bytes;
using bytes::ByteWriter;

struct RtpExtension {
  uint8_t id = 0;  // 1-14 fits the one-byte form, 1-255 the two-byte form
  Bytes data;      // 1-16 bytes in the one-byte form, 0-255 in the two-byte form
};

// An extension block of a profile other than RFC 8285's, kept as it came.
struct RawExtension {
  uint16_t profile = 0;
  Bytes data;  // a multiple of 4 bytes
};

struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  std::vector<RtpExtension> extensions;
  bool two_byte_extensions = false;  // written two-byte even when one-byte would fit
  std::optional<RawExtension> raw_extension;  // used only when `extensions` is empty
  Bytes payload;
  uint8_t padding_size = 0;  // bytes of padding after the payload, counting the final count byte
  // Not on the wire: a stored copy sent again for a NACK, which later stages must not treat as new.
  bool resend = false;
  // Not on the wire: the transport-wide number the stamper gave it (the sent log files it there).
  std::optional<uint16_t> transport_sequence;

  const RtpExtension* extension(uint8_t id) const;
  void set_extension(uint8_t id, Bytes data);  // replaces an element with the same id
  void remove_extension(uint8_t id);
};

inline constexpr size_t kRtpHeaderSize = 12;

// Nothing for anything that is not a well-formed version-2 RTP packet: short headers, CSRC or
// extension lengths past the end, padding longer than the payload, a zero padding count.
std::optional<RtpPacket> parse_rtp(ByteView data);

// Nothing when the packet cannot be written as given (more than 15 CSRCs, an extension id or
// length its form cannot carry).
std::optional<Bytes> serialize_rtp(const RtpPacket& packet);

}  // namespace molvex_platform::webrtc::rtp
