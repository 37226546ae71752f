#pragma once
// Just enough of an RTP packet for FEC: the fixed fields, where the header ends, and the header
// extension elements, read through a bounds-checked reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace molvex_platform::webrtc {

struct RtpExtensionElement {
  std::uint8_t id = 0;
  std::size_t offset = 0;  // of the value, from the packet start
  std::size_t length = 0;
};

struct RtpView {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::size_t header_bytes = 0;  // fixed header, CSRCs and extension block
  std::size_t padding_bytes = 0;
  std::vector<RtpExtensionElement> extensions;
};

// None unless version 2 and every length inside the packet.
std::optional<RtpView> parse_rtp(std::span<const std::byte> packet);

// A copy with the values of the given extensions zeroed (what FlexFEC protects); none when the
// packet does not parse.
std::optional<std::vector<std::byte>> rtp_with_zeroed_extensions(std::span<const std::byte> packet,
                                                                  std::span<const std::uint8_t> ids);

}  // namespace molvex_platform::webrtc
