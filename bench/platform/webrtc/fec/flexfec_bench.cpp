// FlexFEC cost per media packet at video sizes: protecting (N=5, M=2) and receiving with 10% loss.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/webrtc/fec/flexfec_decoder.hpp"
#include "platform/webrtc/fec/flexfec_encoder.hpp"
#include "tests/platform/webrtc/fec/rtp_builder.hpp"

namespace {

using namespace molvex_platform::webrtc;
using namespace molvex_platform::webrtc::testing;

// Every encoder and decoder here uses the same stream description, built from the test builder's
// payload type, FEC and media SSRCs and transport-wide extension id.
FlexfecStream stream() { return {kFecPayloadType, kFecSsrc, kMediaSsrc, {kTwccId}}; }

// Builds `count` media packets, each made from its index i with a 1150 argument. Indices above
// 65535 would wrap through the uint16_t casts.
std::vector<std::vector<std::byte>> media(int count) {
  std::vector<std::vector<std::byte>> out;
  for (int i = 0; i < count; ++i)
    out.push_back(media_packet(static_cast<std::uint16_t>(i), 0, 1150, false, static_cast<std::uint16_t>(i), false));
  return out;
}

// The encoder is set up for N=5, M=2. Calls cycle through the 1000 packets, so each call runs on
// one of them while repair output builds up.
void BM_FlexfecProtect(benchmark::State& state) {
  auto packets = media(1000);
  auto encoder = *FlexfecEncoder::create({stream(), 5, 2, 0});
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.protect(packets[i++ % packets.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are counted at the size of the first packet for every call, taking all packets to be
  // that size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packets[0].size()));
}
BENCHMARK(BM_FlexfecProtect);

void BM_FlexfecReceiveWithLoss(benchmark::State& state) {
  auto packets = media(5000);
  auto encoder = *FlexfecEncoder::create({stream(), 5, 2, 0});
  std::vector<std::vector<std::byte>> wire;
  // A fixed seed gives the same loss pattern on every run. Any `random() % 10` other than 0 keeps
  // a packet, so about one in ten media and repair packets is dropped, each on its own draw.
  std::mt19937 random(5);
  for (auto& p : packets) {
    auto repairs = encoder.protect(p);
    if (random() % 10) wire.push_back(p);
    for (auto& r : repairs)
      if (random() % 10) wire.push_back(std::move(r));
  }
  std::size_t recovered = 0;
  for (auto _ : state) {
    // A new decoder for each pass makes every pass recover the same losses from nothing.
    // `recovered` adds up over all passes and is divided back to one pass below.
    FlexfecDecoder decoder(stream());
    for (auto& p : wire) recovered += decoder.receive(p).size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
  state.counters["recovered_per_run"] = static_cast<double>(recovered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlexfecReceiveWithLoss)->Unit(benchmark::kMillisecond);

}  // namespace
