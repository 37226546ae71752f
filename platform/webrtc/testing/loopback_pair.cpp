#include "platform/webrtc/testing/loopback_pair.hpp"

#include <algorithm>
#include <iterator>

namespace molvex_platform::webrtc::testing {

Configuration loopback_config(PacketHook hook) {
  Configuration config;
  config.local_addresses = {"127.0.0.1"};
  config.packet_hook = std::move(hook);
  config.media.video_codecs = {sdp::h264_codec()};
  config.media.receive_video = true;
  config.media.data_channel = false;
  return config;
}

Configuration loopback_data_config(PacketHook hook) {
  Configuration config = loopback_config(std::move(hook));
  config.media.data_channel = true;
  return config;
}

std::vector<std::uint8_t> rtp_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker,
                                            std::vector<std::uint8_t> payload) {
  // 0x80 is version 2 with no padding, extension or CSRCs. The second byte holds the marker in its
  // top bit over payload type 102, and sequence number, timestamp and SSRC follow big-endian. For
  // example, seq 0x1234 gives the bytes 0x12, 0x34.
  const std::uint8_t header[12] = {0x80,
                                   static_cast<std::uint8_t>((marker ? 0x80 : 0) | 102),
                                   static_cast<std::uint8_t>(seq >> 8),
                                   static_cast<std::uint8_t>(seq),
                                   static_cast<std::uint8_t>(ts >> 24),
                                   static_cast<std::uint8_t>(ts >> 16),
                                   static_cast<std::uint8_t>(ts >> 8),
                                   static_cast<std::uint8_t>(ts),
                                   static_cast<std::uint8_t>(ssrc >> 24),
                                   static_cast<std::uint8_t>(ssrc >> 16),
                                   static_cast<std::uint8_t>(ssrc >> 8),
                                   static_cast<std::uint8_t>(ssrc)};
  // Sized once: inserting the payload into a vector made of the 12 header bytes makes GCC 12 warn of
  // a copy past them (-Warray-bounds, a false positive in its inlined reallocation).
  std::vector<std::uint8_t> p(sizeof(header) + payload.size());
  // Header first, then the payload from byte 12 on. The vector already holds both, so neither copy
  // grows it.
  std::copy(std::begin(header), std::end(header), p.begin());
  std::copy(payload.begin(), payload.end(), p.begin() + sizeof(header));
  return p;
}

}  // namespace molvex_platform::webrtc::testing
