// The RTP send path one video packet takes after the encoder: parse, NACK history, extension
// stamping, FlexFEC (N=5, M=2, or off), sender report, serialisation and SRTP protection, down to a
// transport that drops it. Goal: over 50 000 packets per second on one core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/webrtc/impl/srtp_transport.hpp"
#include "platform/webrtc/rtp/clock.hpp"
#include "platform/webrtc/rtp/send_pipeline.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::uint32_t kSsrc = 0x1234, kFecSsrc = 0x5678;
constexpr std::size_t kPayloadBytes = 1150;  // a full packet of a 1080p picture

class NullTransport final : public Transport {
 public:
  bool send(Bytes packet) override {
    bytes_ += packet.size();
    return true;
  }
  std::uint64_t bytes_ = 0;
};

void BM_RtpSendThroughSrtp(benchmark::State& state) {
  const bool fec = state.range(0) != 0;
  NullTransport wire;
  SrtpKeying keying;
  keying.material.assign(60, 0x5a);  // two 16-byte keys and two 14-byte salts
  std::string error;
  auto srtp = SrtpTransport::create(wire, keying, {}, error);
  if (!srtp) {
    state.SkipWithError(error.c_str());
    return;
  }
  rtp::ManualClock clock;
  rtp::StreamInfo info;
  info.ssrc = kSsrc;
  info.pt = 102;
  info.nack = true;
  info.twcc_ext = 3;
  info.mid_ext = 4;
  info.mid = "0";
  info.cname = "bench";
  if (fec) {
    info.fec_ssrc = kFecSsrc;
    info.fec_pt = 118;
    info.fec_params = {5, 2};
  }
  auto pipeline = rtp::build_send_pipeline(info, clock, [&](const rtp::RtpPacket& p) {
    auto bytes = rtp::serialize_rtp(p);
    if (bytes) srtp->send(Bytes(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  });

  rtp::RtpPacket packet;
  packet.ssrc = kSsrc;
  packet.payload_type = 102;
  packet.payload.assign(kPayloadBytes, std::byte{0x42});
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  for (auto _ : state) {
    packet.sequence_number = seq++;
    if (seq % 8 == 0) timestamp += 3000;
    packet.timestamp = timestamp;
    packet.marker = seq % 8 == 7;
    // As the track hands it over: bytes, parsed again by the session.
    auto wire_bytes = rtp::serialize_rtp(packet);
    auto parsed = rtp::parse_rtp(*wire_bytes);
    pipeline->send(std::move(*parsed));
    clock.advance_us(100);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["wire_MB"] = double(wire.bytes_) / 1e6;
}
BENCHMARK(BM_RtpSendThroughSrtp)->Arg(0)->Arg(1)->ArgName("flexfec");

}  // namespace
}  // namespace molvex_platform::webrtc
