#include "platform/webrtc/testing/loopback_pair.hpp"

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

std::vector<std::uint8_t> rtp_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker,
                                            std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> p{0x80,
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
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace molvex_platform::webrtc::testing
