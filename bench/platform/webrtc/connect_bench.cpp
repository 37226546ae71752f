// Offer to connected between two of our peer connections on 127.0.0.1: offer, answer, ICE
// (host candidates), DTLS and SRTP keying, until both report connected. Goal: under 200 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/webrtc/testing/loopback_pair.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

void BM_OfferToConnectedLoopback(benchmark::State& state) {
  for (auto _ : state) {
    PeerPair pair(loopback_config(), loopback_config());
    const auto start = std::chrono::steady_clock::now();
    if (auto error = pair.negotiate(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    auto connected = [](PeerEvents& e) { return e.saw(PeerConnectionState::connected); };
    if (!pair.a_events.wait([&] { return connected(pair.a_events); }) ||
        !pair.b_events.wait([&] { return connected(pair.b_events); })) {
      state.SkipWithError("not connected within 15 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_OfferToConnectedLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace molvex_platform::webrtc::testing
