// The host's per-frame video work on a changing 1920x1080 screen: grab (MIT-SHM), convert to NV12
// and encode with libx264. Reports the median and the 99th percentile per frame; 60 fps needs the
// median well under 16.7 ms. Needs an X display: run it under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/media/bench_screen.hpp"
#include "media/video_encoder.hpp"

namespace {

using namespace molvex_platform::capture;
using Clock = std::chrono::steady_clock;

void BM_CaptureConvertEncode1080p(benchmark::State& state) {
  molvex_bench::BenchScreen screen(60);
  if (!screen.error().empty()) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  const StreamConfig& config = screen.config();
  std::size_t bytes = 0;
  auto created = molvex_media::VideoEncoder::create({config.width, config.height, 8'000'000, 60},
                                                     [&](molvex_media::EncodedFrame f) { bytes += f.bytes.size(); },
                                                     Clock::now());
  auto* encoder = std::get_if<std::unique_ptr<molvex_media::VideoEncoder>>(&created);
  if (!encoder) {
    state.SkipWithError("encoder");
    return;
  }
  std::vector<double> frame_ms;
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen.change(frame);
    state.ResumeTiming();
    auto start = Clock::now();
    auto pixels = std::make_shared<PixelBuffer>(config.width, config.height);
    if (!screen.grabber().grab(*pixels)) {
      state.SkipWithError("grab failed");
      break;
    }
    (*encoder)->encode({pixels, start, config.width, config.height}, false);
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++frame;
  }
  molvex_bench::report_ms(state, frame_ms);
  if (!frame_ms.empty()) state.counters["bytes_per_frame"] = double(bytes) / double(frame_ms.size());
}

BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond)->Iterations(600)->UseRealTime();

}  // namespace
