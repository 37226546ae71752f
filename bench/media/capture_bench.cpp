// Grab (MIT-SHM) and BGRX -> NV12 conversion of one frame. Needs an X display: run it under
// tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/capture/bgrx_to_nv12.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"
#include "platform/xdisplay/x_connection.hpp"

namespace {

using namespace molvex_platform::capture;

// Builds a grabber for the first shareable display and times repeated grabs into one buffer; a
// zero output width or height means the display's own size, and any failure skips the benchmark
// with its message instead of timing.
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
  // For example, grab(state, 0, 0) on a 1920x1080 display asks for 1920x1080, while grab(state,
  // 1280, 720) asks for 1280x720 from the same source.
  StreamConfig config{out_width ? out_width : display.width, out_height ? out_height : display.height, 30, true};
  std::string error;
  auto grabber = X11Grabber::create("", display, config, &error);
  if (!grabber) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Allocated once at the output size and overwritten by every grab, so allocation stays outside
  // the timed loop.
  PixelBuffer out(config.width, config.height);
  for (auto _ : state) {
    if (!grabber->grab(out)) {
      state.SkipWithError("grab failed");
      return;
    }
    // Reading a byte of the result keeps the grab from being optimised away.
    benchmark::DoNotOptimize(out.y()[0]);
  }
  // Comparing src_w with dst_w in the results shows whether the run scaled.
  state.counters["src_w"] = display.width;
  state.counters["dst_w"] = config.width;
}

void BM_CaptureConvert1080p(benchmark::State& state) { grab(state, 0, 0); }
void BM_CaptureConvertScaled1280(benchmark::State& state) { grab(state, 1280, 720); }

BENCHMARK(BM_CaptureConvert1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureConvertScaled1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The conversion alone, without an X server.
void BM_ConvertOnly(benchmark::State& state) {
  const std::uint32_t w = 1920, h = 1080;
  auto dst_w = std::uint32_t(state.range(0)), dst_h = std::uint32_t(state.range(1));
  // Four bytes per pixel: 1920 * 1080 * 4 = 8,294,400 bytes, packed with no row padding.
  std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = std::uint8_t(i * 31 >> 4);
  auto converter = BgrxToNv12::create(w, h, dst_w, dst_h, true);
  PixelBuffer out(dst_w, dst_h);
  for (auto _ : state) {
    // The stride is w * 4 = 7680 bytes, matching the packed buffer above.
    converter->convert(bgrx.data(), int(w * 4), out);
    benchmark::DoNotOptimize(out.y()[0]);
  }
}
// Each Args pair is the output width and height, so the second run converts to a smaller picture.
BENCHMARK(BM_ConvertOnly)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
