// FlexFEC repair packets and the media they protect come from the peer. The input is cut into
// packets ([selector][length][bytes]); the selector stamps the media or the FEC SSRC and payload
// type over the fixed header so random bytes reach both the repair parser and the recovery. Every
// packet the decoder hands back must be valid RTP under the media SSRC.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/webrtc/fec/flexfec.hpp"
#include "platform/webrtc/fec/flexfec_decoder.hpp"
#include "platform/webrtc/fec/rtp_view.hpp"

using namespace molvex_platform::webrtc;

namespace {
constexpr std::uint32_t kMedia = 0x01020304;
constexpr std::uint32_t kFec = 0x0a0b0c0d;

void stamp(std::vector<std::byte>& packet, bool repair) {
  if (packet.size() < 12) return;
  packet[0] = std::byte((std::to_integer<std::uint8_t>(packet[0]) & 0x3f) | 0x80);
  if (repair) packet[1] = std::byte(118);
  std::uint32_t ssrc = repair ? kFec : kMedia;
  for (int i = 0; i < 4; ++i) packet[8 + static_cast<std::size_t>(i)] = std::byte(ssrc >> (24 - 8 * i));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  (void)parse_flexfec_header(bytes);
  (void)parse_rtp(bytes);

  FlexfecDecoder decoder({118, kFec, kMedia, {3}});
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    auto selector = std::to_integer<std::uint8_t>(bytes[at]);
    std::size_t length = std::to_integer<std::uint8_t>(bytes[at + 1]) * 8u;
    at += 2;
    length = std::min(length, bytes.size() - at);
    std::vector<std::byte> packet(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    if (selector & 1) stamp(packet, (selector & 2) != 0);
    for (const auto& recovered : decoder.receive(packet)) {
      auto view = parse_rtp(recovered);
      if (!view || view->ssrc != kMedia || recovered.size() > kFlexfecMaxPacketBytes) __builtin_trap();
    }
  }
  return 0;
}
