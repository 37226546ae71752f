// Grab (MIT-SHM) and BGRX -> NV12 conversion of one frame. Needs an X display: run it under
// tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"
#include "platform/xdisplay/x_connection.hpp"

namespace {

using namespace molvex_platform::capture;

void grab(benchmark::State& state, std::uint32_t out_width, std::uint32_t out_height) {
  // Held open so that Xvfb does not reset between the short-lived connections below.
  auto hold = molvex_platform::xdisplay::XConnection::open("", nullptr);
  auto displays = x11_shareable_displays("");
  if (auto* error = std::get_if<std::string>(&displays)) {
    state.SkipWithError(error->c_str());
    return;
  }
  const auto& list = std::get<std::vector<ShareableDisplay>>(displays);
  if (list.empty()) {
    state.SkipWithError("no display");
    return;
  }
  ShareableDisplay display = list.front();
  StreamConfig config{out_width ? out_width : display.width, out_height ? out_height : display.height, 30, true};
  std::string error;
  auto grabber = X11Grabber::create("", display, config, &error);
  if (!grabber) {
    state.SkipWithError(error.c_str());
    return;
  }
  PixelBuffer out(config.width, config.height);
  for (auto _ : state) {
    if (!grabber->grab(out)) {
      state.SkipWithError("grab failed");
      return;
    }
    benchmark::DoNotOptimize(out.y()[0]);
  }
  state.counters["src_w"] = display.width;
  state.counters["dst_w"] = config.width;
}

void BM_CaptureConvert1080p(benchmark::State& state) { grab(state, 0, 0); }
void BM_CaptureConvertScaled1280(benchmark::State& state) { grab(state, 1280, 720); }

BENCHMARK(BM_CaptureConvert1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureConvertScaled1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
