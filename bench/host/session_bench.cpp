// A whole host session against our own answering peer on loopback (the tests' harness):
//  - BM_OfferToConnected: from the offer leaving the host to the ctrl channel open (on_connected),
//    and from there to the first ctrl message the viewer reads (fake capture and encoder);
//  - BM_StreamingSession/<preset>: real X11 capture of a changing 1920x1080 screen and libx264,
//    streamed for a few seconds: process CPU per streamed second and resident memory. The viewer
//    side (SRTP, depacketising into its queue, no decoding) runs in the same process and is counted;
//  - BM_FileThroughSession/<0 disk, 1 tmpfs>: a 64 MiB file from the viewer side into Downloads;
//  - BM_StopBehindSwitches/<0 two 1920x1080 monitors, 1 two 3840x2160>: a viewer queues 4096
//    "switch-display" requests, then the host user stops the session: the time to its end and the
//    video packets sent after the stop;
//  - BM_SwitchPairsMemory: 1000 quality and display switches, one pair after the other, on two
//    1920x1080 monitors: resident memory and malloc's heap after 200, 500 and 1000 pairs.
// Needs an X display: run it under tests/tools/with-xvfb; the last two need a screen of two
// monitors side by side (WITH_XVFB_SCREEN=7680x2160x24 tests/tools/with-xvfb ...).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/process_memory.hpp"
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

// Splits the screen into two monitors of w x h side by side ("mb-a" left, "mb-b" right); false
// when the screen is too small.
bool split_screen(unsigned w, unsigned h) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const bool fits = unsigned(DisplayWidth(dpy, DefaultScreen(dpy))) >= 2 * w &&
                    unsigned(DisplayHeight(dpy, DefaultScreen(dpy))) >= h;
  XCloseDisplay(dpy);
  if (!fits) return false;
  const std::string command = fmt::format(
      "xrandr --delmonitor mb-a >/dev/null 2>&1; xrandr --delmonitor mb-b >/dev/null 2>&1; "
      "xrandr --setmonitor mb-a {0}/{2}x{1}/{3}+0+0 none && xrandr --setmonitor mb-b {0}/{2}x{1}/{3}+{0}+0 none",
      w, h, w / 4, h / 4);
  return std::system(command.c_str()) == 0;
}

// A session on the two monitors of split_screen, connected, with the viewer's track drained.
struct SplitSession {
  explicit SplitSession(HostHarness::Options o) : h(std::move(o)) {}
  ~SplitSession() {
    reading = false;
    if (reader.joinable()) reader.join();
  }
  // Empty when it did not connect.
  std::optional<std::string> start(unsigned w, unsigned h_px) {
    h.start();
    if (!h.log.wait([&] { return !h.log.connected.empty(); })) return "not connected";
    ctrl = h.viewer.channel("ctrl");
    auto displays = ctrl ? h.viewer.next_message(*ctrl, "displays") : std::nullopt;
    if (!displays) return "no displays";
    for (const auto& d : (*displays)["list"]) {
      if (d["width"] != w || d["height"] != h_px) continue;
      (left.empty() ? left : right) = d["id"].get<std::string>();
    }
    if (right.empty()) return "the two monitors are not listed";
    reader = std::thread([this] {
      auto track = h.viewer.track();
      while (track && reading.load()) (void)track->read_rtp(std::chrono::milliseconds(50));
    });
    return std::nullopt;
  }
  HostHarness h;
  std::shared_ptr<molvex_platform::webrtc::DataChannel> ctrl;
  std::string left, right;
  std::atomic<bool> reading{true};
  std::thread reader;
};

bool is_rtp(molvex_platform::webrtc::PacketDirection d, std::span<const std::uint8_t> p) {
  return d == molvex_platform::webrtc::PacketDirection::send && p.size() >= 12 && p[0] >= 128 && p[0] <= 191 &&
         !(p[1] >= 192 && p[1] <= 223);
}

void BM_StopBehindSwitches(benchmark::State& state) {
  const unsigned w = state.range(0) == 1 ? 3840 : 1920, height = state.range(0) == 1 ? 2160 : 1080;
  state.SetLabel(fmt::format("two {}x{}", w, height));
  if (!split_screen(w, height)) {
    state.SkipWithError("the screen cannot hold two such monitors");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> late{0};
    HostHarness::Options o;
    o.real_capture = true;
    o.quality = "balanced";
    o.host_hook = [&](molvex_platform::webrtc::PacketDirection d, std::span<const std::uint8_t> p) {
      if (stopped.load() && is_rtp(d, p)) ++late;
      return molvex_platform::webrtc::PacketVerdict{};
    };
    SplitSession s(o);
    if (auto error = s.start(w, height)) {
      state.SkipWithError(error->c_str());
      break;
    }
    for (int i = 0; i < 4096; ++i) s.h.viewer.send(*s.ctrl, Json{{"t", "switch-display"}, {"id", i % 2 ? s.left : s.right}});
    for (int i = 0; i < 2000 && (s.ctrl->buffered_amount() > 0 || !s.ctrl->fully_acknowledged()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the session is busy with them
    const auto stop = Clock::now();
    s.h.stop_inbox();
    stopped = true;
    if (!s.h.wait_done(std::chrono::minutes(15))) {
      state.SkipWithError("the session did not end within 15 minutes");
      break;
    }
    state.counters["stop_to_end_ms"] = ms_between(stop, Clock::now());
    state.counters["video_packets_after_stop"] = double(late.load());
  }
}
BENCHMARK(BM_StopBehindSwitches)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_SwitchPairsMemory(benchmark::State& state) {
  // The program's own malloc settings, made at its start.
  molvex_app::limit_process_memory();
  if (!split_screen(1920, 1080)) {
    state.SkipWithError("the screen cannot hold two 1920x1080 monitors");
    return;
  }
  for (auto _ : state) {
    HostHarness::Options o;
    o.real_capture = true;
    o.quality = "balanced";
    SplitSession s(o);
    if (auto error = s.start(1920, 1080)) {
      state.SkipWithError(error->c_str());
      break;
    }
    auto sample = [&](int pairs) {
      const struct mallinfo2 heap = mallinfo2();
      state.counters[fmt::format("rss_mb_{:04}", pairs)] = rss_mb();
      state.counters[fmt::format("heap_used_mb_{:04}", pairs)] = double(heap.uordblks + heap.hblkhd) / 1048576.0;
      state.counters[fmt::format("heap_free_mb_{:04}", pairs)] = double(heap.fordblks) / 1048576.0;
    };
    sample(0);
    for (int pair = 1; pair <= 1000; ++pair) {
      const std::string& target = pair % 2 ? s.right : s.left;
      s.h.viewer.send(*s.ctrl, Json{{"t", "quality"}, {"level", pair % 2 ? "hd" : "smooth"}});
      s.h.viewer.send(*s.ctrl, Json{{"t", "switch-display"}, {"id", target}});
      std::optional<Json> displays;
      while ((displays = s.h.viewer.next_message(*s.ctrl, "displays", std::chrono::seconds(20))) &&
             (*displays)["current"] != target) {
      }
      if (!displays) {
        state.SkipWithError("a switch did not complete");
        break;
      }
      if (pair == 200 || pair == 500 || pair == 1000) sample(pair);
    }
    s.h.stop_inbox();
    s.h.wait_done();
  }
}
BENCHMARK(BM_SwitchPairsMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
