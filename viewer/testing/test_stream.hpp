#pragma once
// Test streams for the viewer: a test pattern (colour patches and the latency bar the host's test
// pattern draws), encoded with libx264 or libvpx, and cut into RTP payloads as a host would.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/decoder/testing/vp8_test_encoder.hpp"
#include "platform/encoder/encoder.hpp"
#include "platform/webrtc/track.hpp"
#include "viewer/packet_queue.hpp"

namespace molvex_viewer::test_stream {

using Bytes = std::vector<std::uint8_t>;

struct Yuv {
  std::uint8_t y, u, v;
};

// Four flat patches of 64 x 64 at (64 + 160 i, 96): far from the bar and from each other.
inline constexpr Yuv kPatches[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {170, 166, 16}};
inline std::uint32_t patch_x(int i) { return 64 + 160 * static_cast<std::uint32_t>(i) + 32; }
inline constexpr std::uint32_t kPatchY = 96 + 32;

// Packed I420 of the pattern with `stamp` (wall-clock ms) drawn into the latency bar.
Bytes pattern_i420(std::uint32_t w, std::uint32_t h, std::uint64_t stamp, int frame_index);

class H264Encoder {
 public:
  // libavcodec's encoder unless another backend is given.
  H264Encoder(std::uint32_t w, std::uint32_t h, std::unique_ptr<molvex_platform::encoder::H264Backend> backend = nullptr);
  // One Annex B access unit (SPS and PPS in front of a key frame).
  Bytes encode(const Bytes& i420, bool key);

 private:
  std::uint32_t w_, h_;
  std::unique_ptr<molvex_platform::encoder::H264Backend> backend_;
  std::unique_ptr<molvex_platform::encoder::H264Session> session_;
  std::vector<Bytes> out_;
  std::int64_t pts_ = 0;
};

// RTP payloads of one frame as a host sends them: parameter sets in one STAP-A, units above `mtu`
// in FU-A fragments, the rest as single NAL unit packets.
std::vector<Bytes> packetise_h264(const Bytes& access_unit, std::size_t mtu = 1200);
// VP8 payloads with a two-byte picture ID.
std::vector<Bytes> packetise_vp8(const Bytes& frame, std::uint16_t picture_id, std::size_t mtu = 1200);

// Numbers a frame's payloads: consecutive sequence numbers from `seq`, one timestamp, marker last.
std::vector<molvex_platform::webrtc::RtpPacketIn> to_rtp(const std::vector<Bytes>& payloads, std::uint16_t& seq,
                                                         std::uint32_t timestamp, std::uint32_t ssrc = 0x1234);
std::vector<QueuedPacket> to_queued(const std::vector<Bytes>& payloads, std::uint16_t& seq, std::uint32_t timestamp,
                                    Instant arrival);

}  // namespace molvex_viewer::test_stream
