// A whole host session against our own answering peer on loopback (the tests' harness):
//  - BM_OfferToConnected: from the offer leaving the host to the ctrl channel open (on_connected),
//    and from there to the first ctrl message the viewer reads (fake capture and encoder);
//  - BM_StreamingSession/<preset>: real X11 capture of a changing 1920x1080 screen and libx264,
//    streamed for a few seconds: process CPU per streamed second and resident memory. The viewer
//    side (SRTP, depacketising into its queue, no decoding) runs in the same process and is counted;
//  - BM_FileThroughSession/<0 disk, 1 tmpfs>: a 64 MiB file from the viewer side into Downloads.
// Needs an X display: run it under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "tests/host/host_fixture.hpp"

// After the harness: Xlib's macros (None, Bool, Status) would clash with the test headers.
#include <X11/Xlib.h>

namespace {

using namespace molvex_host::testing;
using molvex_host::Json;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_OfferToConnected(benchmark::State& state) {
  std::vector<double> to_connected, to_first_ctrl;
  for (auto _ : state) {
    HostHarness::Options o;
    o.real_encoder = false;
    HostHarness h(o);
    h.start();
    if (!h.log.wait([&] { return !h.log.signals.empty(); })) {
      state.SkipWithError("no offer");
      break;
    }
    auto offered = Clock::now();
    if (!h.log.wait([&] { return !h.log.connected.empty(); })) {
      state.SkipWithError("not connected");
      break;
    }
    auto connected = Clock::now();
    auto ctrl = h.viewer.channel("ctrl");
    if (!ctrl || !h.viewer.next_message(*ctrl, "cur-caps")) {
      state.SkipWithError("no ctrl message");
      break;
    }
    auto first = Clock::now();
    to_connected.push_back(ms_between(offered, connected));
    to_first_ctrl.push_back(ms_between(connected, first));
    h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})"));
    h.wait_done();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["offer_to_connected_ms"] = median(to_connected);
  state.counters["connected_to_first_ctrl_ms"] = median(to_first_ctrl);
}
BENCHMARK(BM_OfferToConnected)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A 64 MiB file sent the way the viewer page's file sender sends it (16 KiB pieces; above 1 MiB
// buffered it waits for the low-water event at 256 KiB, and while the host asks for a pause it
// waits for the resume), until the host's "file-done": the whole path of file reception, fsync
// included. Argument 0: into the disk (MOLVEX_BENCH_DISK_DIR, default /var/tmp); 1: into /dev/shm.
void BM_FileThroughSession(benchmark::State& state) {
  const char* env = std::getenv("MOLVEX_BENCH_DISK_DIR");
  const std::filesystem::path base = state.range(0) == 1 ? "/dev/shm" : (env ? env : "/var/tmp");
  state.SetLabel(state.range(0) == 1 ? "tmpfs" : "disk");
  const std::filesystem::path dir = base / ("molvex-file-bench-" + std::to_string(::getpid()));
  constexpr std::size_t kTotal = 64u << 20, kPiece = 16384, kHigh = 1u << 20, kLow = 256u << 10;
  const std::vector<std::byte> piece(kPiece, std::byte{0x5A});
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    HostHarness::Options o;
    o.real_encoder = false;
    o.downloads = dir;
    HostHarness h(o);
    h.start();
    auto file = h.log.wait([&] { return !h.log.connected.empty(); }) ? h.viewer.channel("file") : nullptr;
    if (!file) {
      state.SkipWithError("not connected");
      break;
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool paused = false, low = false;
    std::atomic<bool> done{false};
    file->set_buffered_amount_low(kLow, [&] {
      std::lock_guard lock(mutex);
      low = true;
      wake.notify_all();
    });
    std::thread reader([&] {
      auto deadline = Clock::now() + std::chrono::seconds(120);
      while (!done && Clock::now() < deadline) {
        auto event = file->wait_next_event(std::chrono::milliseconds(20));
        auto* text = event ? std::get_if<molvex_platform::webrtc::TextMessage>(&*event) : nullptr;
        if (!text) continue;
        auto m = Json::parse(text->text);
        std::lock_guard lock(mutex);
        if (m["t"] == "file-pause") paused = true;
        if (m["t"] == "file-resume") paused = false;
        if (m["t"] == "file-done") done = true;
        wake.notify_all();
      }
    });
    auto start = Clock::now();
    h.viewer.send(*file, Json{{"t", "file-start"}, {"id", "b"}, {"name", "bench.bin"}, {"size", kTotal}});
    for (std::size_t offset = 0; offset < kTotal; offset += kPiece) {
      std::unique_lock lock(mutex);
      if (file->buffered_amount() > kHigh) low = false;
      // Bounded waits: the low event may have fired between the check and the wait.
      while (!done && (paused || (!low && file->buffered_amount() > kHigh)))
        wake.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      if (file->send_binary(piece)) break;
    }
    h.viewer.send(*file, Json{{"t", "file-end"}, {"id", "b"}});
    reader.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError("no file-done");
      break;
    }
    state.counters["MB_per_s"] = double(kTotal) / seconds / 1e6;
    h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})"));
    h.wait_done();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileThroughSession)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Argument: 0 smooth, 1 balanced, 2 hd.
void BM_StreamingSession(benchmark::State& state) {
  static const char* kPresets[] = {"smooth", "balanced", "hd"};
  const char* preset = kPresets[state.range(0)];
  state.SetLabel(preset);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no X display");
    return;
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  for (auto _ : state) {
    HostHarness::Options o;
    o.real_capture = true;
    o.quality = preset;
    HostHarness h(o);
    h.start();
    if (!h.log.wait([&] { return !h.log.connected.empty(); })) {
      state.SkipWithError("not connected");
      break;
    }
    // Drain the viewer's track, as a viewer would (without decoding).
    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> packets{0};
    std::thread reader([&] {
      auto track = h.viewer.track();
      while (track && reading.load()) {
        if (std::holds_alternative<molvex_platform::webrtc::RtpPacketIn>(track->read_rtp(std::chrono::milliseconds(50)))) {
          ++packets;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first key frame
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    double rss_peak = 0;
    for (int frame = 0; Clock::now() - t0 < std::chrono::seconds(8); ++frame) {
      // A changing screen at about 60 changes a second: blocks and a band of stripes.
      Window root = DefaultRootWindow(dpy);
      for (int i = 0; i < 6; ++i) {
        XSetForeground(dpy, gc, 0x102030u * static_cast<unsigned>(frame + i * 7) & 0xFFFFFFu);
        XFillRectangle(dpy, root, gc, (frame * 37 + i * 300) % 1700, (frame * 23 + i * 170) % 900, 220, 160);
      }
      XSync(dpy, False);
      rss_peak = std::max(rss_peak, rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_per_streamed_s"] = (cpu_seconds() - cpu0) / wall;
    state.counters["rss_peak_mb"] = rss_peak;
    state.counters["packets_per_s"] = double(packets.load()) / wall;
    reading = false;
    reader.join();
    h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})"));
    h.wait_done();
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_StreamingSession)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
