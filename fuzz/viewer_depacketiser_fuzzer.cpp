// Any bytes as the RTP payloads of one frame, for either codec, and as an H.264 SPS: depacketising returns a frame or
// one of its errors, never crashes, and a frame never grows past its input plus start codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/decoder/h264_sps.hpp"
#include "viewer/depacketiser.hpp"

using namespace molvex_viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Codec codec = (data[0] & 1) ? Codec::vp8 : Codec::h264;
  std::vector<HeldPacket> packets;
  std::size_t total = 0;
  // Packets: a length byte, then that many payload bytes (cut short at the end).
  for (std::size_t off = 1; off < size && packets.size() < 64;) {
    const std::size_t len = std::min<std::size_t>(data[off], size - off - 1);
    ++off;
    packets.push_back(HeldPacket{Instant{}, std::vector<std::uint8_t>(data + off, data + off + len), 1, false});
    total += len;
    off += len;
  }
  for (const auto& p : packets) (void)vp8_descriptor(p.payload);
  if (!packets.empty()) {
    DepackResult r = depacketise(codec, packets, Instant{});
    if (auto* f = std::get_if<AssembledFrame>(&r)) {
      // H.264 adds at most 4 bytes of start code per unit; a unit takes at least one input byte...
      if (f->payload.size() > total * 5 + 4) std::abort();
      if (f->payload.empty()) std::abort();
    } else if (std::get<DepackError>(r).text().empty()) {
      std::abort();
    }
  }
  // The same bytes as a sequence parameter set (its reader is the decoder's first look at a stream).
  std::vector<std::uint8_t> sps(data, data + size);
  sps[0] = 0x67;
  if (auto info = molvex_platform::decoder::h264_sps_info(sps)) (void)molvex_platform::decoder::h264_sps_refusal(*info);
  auto units = split_annexb(std::span<const std::uint8_t>(data, size));
  for (auto u : units) {
    if (u.empty() || u.data() < data || u.data() + u.size() > data + size) std::abort();
  }
  return 0;
}
