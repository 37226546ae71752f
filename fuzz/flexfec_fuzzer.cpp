// Records of (kind, sequence number, length, bytes): media packets of SSRC 1 and repair packets of
// SSRC 2 whose payload is fuzzer-chosen. Recovery must stay in bounds and only ever yield media
// packets of SSRC 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/rtp/flexfec_decoder.hpp"

namespace rtp = molvex_platform::webrtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp::ByteReader r(rtp::ByteView(reinterpret_cast<const std::byte*>(data), size));
  rtp::FlexfecDecoder decoder(1, 2);
  while (r.remaining() >= 5) {
    const uint8_t kind = r.u8();
    rtp::RtpPacket p;
    p.sequence_number = r.u16();
    const uint16_t length = r.u16() % 1500;
    auto body = r.bytes(length);
    if (!r.ok()) break;
    p.ssrc = kind & 1 ? 2 : 1;
    p.payload_type = kind & 1 ? 118 : 102;
    p.payload.assign(body.begin(), body.end());
    auto wire = rtp::serialize_rtp(p);
    if (!wire) std::abort();
    for (const auto& recovered : decoder.on_packet(*wire))
      if (recovered.ssrc != 1) std::abort();
  }
  return 0;
}
