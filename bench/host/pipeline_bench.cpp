// The host session's video path per 1080p frame, as it runs in a session: grab (MIT-SHM) and
// convert, the capture mailbox, the encoder thread "molvex-encoder" (libx264), the frame queue, the
// RTP sender thread (payloader, timestamps, pacing) up to the last packet handed to the track's
// write (SRTP and the socket come after). One frame in flight at a time; median and p99 per frame.
// Needs an X display: run it under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/encoder_control.hpp"
#include "host/quality_preset.hpp"
#include "host/rtp_sender.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"

namespace {

using namespace molvex_platform::capture;
using Clock = std::chrono::steady_clock;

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

// The last packet of each frame, as the RTP sender writes it.
struct PacketSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t frames_done = 0;
  std::size_t packets = 0;
  std::optional<std::string> write(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mutex);
    ++packets;
    if (packet.size() > 1 && (packet[1] & 0x80)) {  // the marker: the frame's last packet
      ++frames_done;
      cv.notify_all();
    }
    return std::nullopt;
  }
};

void BM_HostPipeline1080p(benchmark::State& state) {
  const auto preset = molvex_host::quality_preset_or_default(state.range(0) == 60 ? "hd" : "balanced");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no X display");
    return;
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  auto displays = x11_shareable_displays("");
  const auto* list = std::get_if<std::vector<ShareableDisplay>>(&displays);
  std::string error;
  std::unique_ptr<X11Grabber> grabber;
  StreamConfig config;
  if (list && !list->empty()) {
    config = StreamConfig{list->front().width, list->front().height, preset.fps, true};
    grabber = X11Grabber::create("", list->front(), config, &error);
  }
  if (!grabber) {
    state.SkipWithError(error.empty() ? "no display to capture" : error.c_str());
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return;
  }

  auto control = std::make_shared<molvex_host::EncoderControl>();
  control->bitrate = preset.bitrate;
  control->fps = preset.fps;
  control->force_keyframe = true;
  auto queue = std::make_shared<molvex_host::FrameQueue>();
  auto shared = std::make_shared<molvex_host::RtpSenderShared>();
  shared->bitrate = preset.bitrate;
  shared->connected = true;
  PacketSink sink;
  molvex_host::PacketiserParams params;
  params.start = Clock::now();
  params.ssrc = 0x1234;
  {
    molvex_host::RtpSender sender(
        queue, [&sink](std::span<const std::uint8_t> p) { return sink.write(p); }, shared, params, "bench");
    molvex_core::NamedThread encoder("molvex-encoder", [control, queue](std::stop_token) {
      molvex_host::encoder_thread_main(control, queue, nullptr);
    });
    std::vector<double> frame_ms;
    int frame = 0;
    for (auto _ : state) {
      change_screen(dpy, gc, frame);
      auto start = Clock::now();
      auto pixels = std::make_shared<PixelBuffer>(config.width, config.height);
      if (!grabber->grab(*pixels)) {
        state.SkipWithError("grab failed");
        break;
      }
      std::uint64_t want;
      {
        std::lock_guard lock(sink.mutex);
        want = sink.frames_done + 1;
      }
      molvex_host::capture_frame_callback(*control, {pixels, start, config.width, config.height});
      std::unique_lock lock(sink.mutex);
      if (!sink.cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink.frames_done >= want; })) {
        state.SkipWithError("no packets from the sender");
        break;
      }
      frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++frame;
    }
    control->stop = true;
    control->wake();
    if (!frame_ms.empty()) {
      std::sort(frame_ms.begin(), frame_ms.end());
      state.counters["median_ms"] = frame_ms[frame_ms.size() / 2];
      state.counters["p99_ms"] = frame_ms[std::min(frame_ms.size() - 1, frame_ms.size() * 99 / 100)];
      state.counters["packets_per_frame"] = double(sink.packets) / double(frame_ms.size());
      state.counters["keyframes"] = double(control->keyframes.load());
    }
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

// Argument: the preset's frame rate (30 "balanced", 60 "hd"); both at the screen's 1920x1080.
BENCHMARK(BM_HostPipeline1080p)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

}  // namespace
