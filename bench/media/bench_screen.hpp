#pragma once
// The changing 1920x1080 screen the per-frame benchmarks grab, and how they report frame times.
// Needs an X display: run under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"

namespace molvex_bench {

// An X connection to paint the root window with, and a grabber of the first display at its size.
class BenchScreen {
 public:
  explicit BenchScreen(std::uint32_t fps) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) {
      error_ = "no X display";
      return;
    }
    gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    auto displays = molvex_platform::capture::x11_shareable_displays("");
    const auto* list = std::get_if<std::vector<molvex_platform::capture::ShareableDisplay>>(&displays);
    if (!list || list->empty()) {
      error_ = "no display to capture";
      return;
    }
    config_ = {list->front().width, list->front().height, fps, true};
    grabber_ = molvex_platform::capture::X11Grabber::create("", list->front(), config_, &error_);
  }
  ~BenchScreen() {
    grabber_.reset();
    if (gc_) XFreeGC(dpy_, gc_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  BenchScreen(const BenchScreen&) = delete;
  BenchScreen& operator=(const BenchScreen&) = delete;

  // Empty when the grabber is ready.
  std::string error() const { return grabber_ ? std::string() : (error_.empty() ? "grabber" : error_); }
  molvex_platform::capture::X11Grabber& grabber() { return *grabber_; }
  const molvex_platform::capture::StreamConfig& config() const { return config_; }

  // Moves a few coloured blocks and a band of stripes, so every frame differs the way a scrolling
  // window or a playing video does.
  void change(int frame) {
    Window root = DefaultRootWindow(dpy_);
    for (int i = 0; i < 6; ++i) {
      XSetForeground(dpy_, gc_, 0x102030u * static_cast<unsigned>(frame + i * 7) & 0xFFFFFFu);
      XFillRectangle(dpy_, root, gc_, (frame * 37 + i * 300) % 1700, (frame * 23 + i * 170) % 900, 220, 160);
    }
    for (int y = 0; y < 200; y += 4) {
      XSetForeground(dpy_, gc_, static_cast<unsigned>((y + frame * 5) * 0x010101) & 0xFFFFFFu);
      XFillRectangle(dpy_, root, gc_, 0, 860 + y, 1920, 2);
    }
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  GC gc_ = nullptr;
  molvex_platform::capture::StreamConfig config_;
  std::unique_ptr<molvex_platform::capture::X11Grabber> grabber_;
  std::string error_;
};

// Median and 99th percentile of `ms` as counters "<name>median_ms" and "<name>p99_ms".
inline void report_ms(benchmark::State& state, std::vector<double> ms, const std::string& name = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "median_ms"] = ms[ms.size() / 2];
  state.counters[name + "p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

}  // namespace molvex_bench
