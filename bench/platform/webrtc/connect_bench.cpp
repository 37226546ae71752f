// Offer to connected between two of our peer connections on 127.0.0.1: offer, answer, ICE
// (host candidates), DTLS and SRTP keying, until both report connected. Goal: under 200 ms.
//
// FirstSession measures the first connection of the process, so run it in a process of its own
// (--benchmark_filter=FirstSession/1, then FirstSession/0): /1 with libsrtp's start-up begun when
// the process started and over by the connection, as the program does; /0 with it begun only
// when the connection is made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "platform/webrtc/srtp_library.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

// Seconds from the offer to both peers connected, or none (the state then holds the error).
std::optional<double> connect_loopback(benchmark::State& state) {
  PeerPair pair(loopback_config(), loopback_config());
  const auto start = std::chrono::steady_clock::now();
  if (auto error = pair.negotiate(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  auto connected = [](PeerEvents& e) { return e.saw(PeerConnectionState::connected); };
  if (!pair.a_events.wait([&] { return connected(pair.a_events); }) ||
      !pair.b_events.wait([&] { return connected(pair.b_events); })) {
    state.SkipWithError("not connected within 15 s");
    return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FirstSession(benchmark::State& state) {
  if (state.range(0) == 1) {
    start_srtp_library();
    wait_srtp_library();
  }
  for (auto _ : state) {
    auto seconds = connect_loopback(state);
    if (!seconds) return;
    state.SetIterationTime(*seconds);
  }
}
BENCHMARK(BM_FirstSession)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OfferToConnectedLoopback(benchmark::State& state) {
  for (auto _ : state) {
    auto seconds = connect_loopback(state);
    if (!seconds) return;
    state.SetIterationTime(*seconds);
  }
}
BENCHMARK(BM_OfferToConnectedLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace molvex_platform::webrtc::testing
