// The host's per-frame video work on a changing 1920x1080 screen: grab (MIT-SHM), convert to NV12
// and encode with libx264. Reports the median and the 99th percentile per frame; 60 fps needs the
// median well under 16.7 ms. Needs an X display: run it under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "media/video_encoder.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"

namespace {

using namespace molvex_platform::capture;
using Clock = std::chrono::steady_clock;

// Moves a few coloured blocks and a band of stripes, so every frame differs the way a scrolling
// window or a playing video does.
void change_screen(Display* dpy, GC gc, int frame) {
  Window root = DefaultRootWindow(dpy);
  for (int i = 0; i < 6; ++i) {
    XSetForeground(dpy, gc, 0x102030u * static_cast<unsigned>(frame + i * 7) & 0xFFFFFFu);
    XFillRectangle(dpy, root, gc, (frame * 37 + i * 300) % 1700, (frame * 23 + i * 170) % 900, 220, 160);
  }
  for (int y = 0; y < 200; y += 4) {
    XSetForeground(dpy, gc, static_cast<unsigned>((y + frame * 5) * 0x010101) & 0xFFFFFFu);
    XFillRectangle(dpy, root, gc, 0, 860 + y, 1920, 2);
  }
  XSync(dpy, False);
}

void BM_CaptureConvertEncode1080p(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no X display");
    return;
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  auto displays = x11_shareable_displays("");
  const auto* list = std::get_if<std::vector<ShareableDisplay>>(&displays);
  if (!list || list->empty()) {
    state.SkipWithError("no display to capture");
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return;
  }
  const ShareableDisplay& display = list->front();
  StreamConfig config{display.width, display.height, 60, true};
  std::string error;
  auto grabber = X11Grabber::create("", display, config, &error);
  auto epoch = Clock::now();
  std::size_t bytes = 0;
  auto created = molvex_media::VideoEncoder::create({config.width, config.height, 8'000'000, 60},
                                                     [&](molvex_media::EncodedFrame f) { bytes += f.bytes.size(); }, epoch);
  auto* encoder = std::get_if<std::unique_ptr<molvex_media::VideoEncoder>>(&created);
  if (!grabber || !encoder) {
    state.SkipWithError(grabber ? "encoder" : error.c_str());
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return;
  }
  std::vector<double> frame_ms;
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_screen(dpy, gc, frame);
    state.ResumeTiming();
    auto start = Clock::now();
    auto pixels = std::make_shared<PixelBuffer>(config.width, config.height);
    if (!grabber->grab(*pixels)) {
      state.SkipWithError("grab failed");
      break;
    }
    (*encoder)->encode({pixels, start, config.width, config.height}, false);
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++frame;
  }
  if (!frame_ms.empty()) {
    std::sort(frame_ms.begin(), frame_ms.end());
    state.counters["median_ms"] = frame_ms[frame_ms.size() / 2];
    state.counters["p99_ms"] = frame_ms[std::min(frame_ms.size() - 1, frame_ms.size() * 99 / 100)];
    state.counters["bytes_per_frame"] = double(bytes) / double(frame_ms.size());
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond)->Iterations(600)->UseRealTime();

}  // namespace
