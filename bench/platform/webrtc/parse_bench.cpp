// Parsing costs on the media path (every inbound packet) and at negotiation (once per connection).
#include <benchmark/benchmark.h>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/rtp_packet.hpp"
#include "platform/webrtc/rtp/twcc_feedback.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "tests/platform/webrtc/sdp/chromium_fixtures.hpp"

namespace rtp = molvex_platform::webrtc::rtp;
namespace sdp = molvex_platform::webrtc::sdp;

namespace {

// One 1150-byte video packet carrying extension 1 (one byte) and extension 4 (two bytes). This is
// what the parse and serialise benchmarks work on.
rtp::Bytes video_packet() {
  rtp::RtpPacket p;
  p.ssrc = 1;
  p.payload_type = 102;
  p.set_extension(1, {std::byte{'0'}});
  p.set_extension(4, {std::byte{0}, std::byte{1}});
  p.payload.assign(1150, std::byte{0x42});
  return *rtp::serialize_rtp(p);
}

void BM_ParseRtp(benchmark::State& state) {
  const auto wire = video_packet();
  for (auto _ : state) benchmark::DoNotOptimize(rtp::parse_rtp(wire));
  state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseRtp);

void BM_SerializeRtp(benchmark::State& state) {
  // The packet to serialise is taken from a parse, so it holds just what parse_rtp produces.
  const auto packet = *rtp::parse_rtp(video_packet());
  for (auto _ : state) benchmark::DoNotOptimize(rtp::serialize_rtp(packet));
}
BENCHMARK(BM_SerializeRtp);

void BM_ParseRtcpCompound(benchmark::State& state) {
  // A compound packet of receiver report, SDES, generic NACK and PLI. It is serialised once,
  // outside the loop, so that only parse_rtcp is timed.
  rtp::RtcpBatch batch{rtp::ReceiverReport{1, {rtp::ReportBlock{2, 10, 5, 1000, 30, 1, 2}}},
                       rtp::Sdes{{rtp::SdesChunk{1, "abcdefghijklmnop"}}}, rtp::GenericNack{1, 2, {10, 11, 15, 40}},
                       rtp::Pli{1, 2}};
  const auto wire = rtp::serialize_rtcp(batch);
  for (auto _ : state) benchmark::DoNotOptimize(rtp::parse_rtcp(wire));
}
BENCHMARK(BM_ParseRtcpCompound);

void BM_TwccFeedback100(benchmark::State& state) {
  for (auto _ : state) {
    // The generator is made anew each pass. Sequence numbers that are multiples of 17 (0, 17, …,
    // 85) are skipped, leaving 94 arrivals 800 apart plus a gap at each skip. Only the first
    // feedback packet that build() returns is serialised.
    rtp::TwccFeedbackGenerator gen(1);
    for (uint16_t s = 0; s < 100; ++s)
      if (s % 17) gen.on_packet(s, 1000000 + s * 800, 2);
    auto fbs = gen.build();
    benchmark::DoNotOptimize(rtp::serialize_rtcp({fbs.front()}));
  }
}
BENCHMARK(BM_TwccFeedback100);

void BM_ParseChromiumOffer(benchmark::State& state) {
  // The fixture is converted to CRLF line endings before parsing, as SDP arrives on the wire.
  const std::string text = molvex_test::sdp_fixtures::to_crlf(molvex_test::sdp_fixtures::kChromiumOffer);
  for (auto _ : state) benchmark::DoNotOptimize(sdp::parse_sdp(text));
}
BENCHMARK(BM_ParseChromiumOffer);

}  // namespace
