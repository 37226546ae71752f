// An honest 8192x4352 stream through the H.264 decoder for 12 s, with the renderer's hold on the
// last two pictures: frames decoded, and picture blocks the pool had to map and fault in afresh.
// Arg 1 turns transparent huge pages off for the process (prctl), as where the kernel or the
// user keeps them off: then each fresh 54 MiB block costs some 13 800 page faults.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <chrono>
#include <deque>

#include "platform/decoder/decoder.hpp"
#include "platform/decoder/impl/picture_pool.hpp"
#include "viewer/testing/test_stream.hpp"

namespace {

namespace dec = molvex_platform::decoder;
using molvex_viewer::test_stream::Bytes;

constexpr std::uint32_t kW = 8192, kH = 4352;

// One key frame and 29 inter frames of the host's encoder (the test pattern, its latency bar
// changing), played again and again: each round starts at its key frame.
const std::vector<Bytes>& stream_8k() {
  static const std::vector<Bytes> s = [] {
    molvex_viewer::test_stream::H264Encoder enc(kW, kH);
    std::vector<Bytes> out;
    for (int i = 0; i < 30; ++i) out.push_back(enc.encode(molvex_viewer::test_stream::pattern_i420(kW, kH, 1000 + i * 33, i), i == 0));
    return out;
  }();
  return s;
}

void BM_Stream8KFor12s(benchmark::State& state) {
  const auto& s = stream_8k();
  const bool thp_off = state.range(0) != 0;
  if (thp_off) ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  auto& pool = dec::PicturePool::shared();
  for (auto _ : state) {
    auto d = std::get<std::unique_ptr<dec::VideoDecoder>>(dec::make_decoder(dec::Codec::h264));
    d->prepare();
    pool.wait_warmed();
    const std::size_t made0 = pool.blocks_made();
    std::deque<dec::DecodedPicture> held;
    std::size_t frames = 0, errors = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
      const std::size_t i = frames % s.size();
      auto r = d->decode(s[i], i == 0);
      ++frames;
      if (auto* p = std::get_if<dec::DecodedPicture>(&r)) {
        held.push_back(*p);
        if (held.size() > 2) held.pop_front();
      } else {
        ++errors;
      }
    }
    state.counters["frames_in_12s"] = double(frames);
    state.counters["fresh_blocks"] = double(pool.blocks_made() - made0);
    state.counters["errors"] = double(errors);
    held.clear();
  }
  if (thp_off) ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
}
BENCHMARK(BM_Stream8KFor12s)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
