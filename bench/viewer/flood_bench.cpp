// A host that sends far more frames than any preset asks for: 1280 x 720 at 2000 frames a second
// (the test pattern's moving bar, about 5 Mbit/s, a key frame every 400 frames) through the real
// picture path of one session: the packet queue, the video thread with libavcodec, the render thread
// and the window's presenter under the main loop. Reported per second of the measured time: frames
// decoded, pictures handed to the presenter, pictures painted, and the process's CPU (the feeding
// thread included, which only queues packets). Run under tests/tools/with-xvfb.
// Arguments: presenter (0 GL, 1 software), seconds measured after one second of warm-up.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "platform/glview/picture_view.hpp"
#include "viewer/layout.hpp"
#include "viewer/pipeline.hpp"
#include "viewer/session/gl_renderer.hpp"
#include "viewer/testing/test_stream.hpp"

namespace {

using namespace molvex_viewer;
using namespace molvex_viewer::test_stream;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1280, kH = 720;
constexpr int kGop = 400;
constexpr int kFps = 2000;

const std::vector<std::vector<Bytes>>& stream() {
  static const std::vector<std::vector<Bytes>> frames = [] {
    std::vector<std::vector<Bytes>> out;
    H264Encoder encoder(kW, kH);
    for (int i = 0; i < kGop; ++i) out.push_back(packetise_h264(encoder.encode(pattern_i420(kW, kH, 1000 + i, i), i == 0)));
    return out;
  }();
  return frames;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Runs the main loop until `done`, resting briefly whenever it has nothing to do.
template <class Done>
void pump_until(Done done) {
  while (!done())
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct Reading {
  Clock::time_point at;
  double cpu = 0;
  std::uint64_t decoded = 0, rendered = 0, painted = 0;
};

void BM_Flood720p2000fps(benchmark::State& state) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  g_main_context_acquire(nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* area = state.range(0) ? gtk_drawing_area_new() : gtk_gl_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  auto attached = molvex_platform::glview::PictureView::attach(area);
  if (!std::holds_alternative<std::shared_ptr<molvex_platform::glview::PictureView>>(attached)) {
    state.SkipWithError(std::get<std::string>(attached).c_str());
    return;
  }
  auto view = std::get<std::shared_ptr<molvex_platform::glview::PictureView>>(attached);
  const auto& frames = stream();
  const auto measured = std::chrono::seconds(state.range(1));

  for (auto _ : state) {
    auto pipeline = start_pipeline(Codec::h264, make_gl_renderer(view), VideoEventSink{});
    auto shared = pipeline->shared();
    render_set_layout(*shared, *make_layout(0, 40, 1280, 720, 1280, 800, 1, true, true));
    std::optional<PacketSender> sender;
    {
      std::lock_guard lock(shared->intake_mutex);
      sender.emplace(*shared->sender);
    }
    std::atomic<bool> done{false};
    std::thread feeder([&] {
      std::uint16_t seq = 1;
      const auto start = Clock::now();
      const auto end = start + std::chrono::seconds(1) + measured;
      for (std::uint32_t n = 0; Clock::now() < end; ++n) {
        sender->try_send_all(to_queued(frames[n % kGop], seq, 45 * n, Clock::now()));
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * (n + 1) / kFps));
      }
      done = true;
    });
    auto read = [&] {
      const PipelineStats s = shared->stats.snapshot();
      return Reading{Clock::now(), cpu_seconds(), s.frames_decoded, s.frames_rendered, view->frames_drawn()};
    };
    const auto warm = Clock::now() + std::chrono::seconds(1);
    pump_until([&] { return Clock::now() >= warm; });
    const Reading a = read();
    pump_until([&] { return done.load(); });
    const Reading b = read();
    feeder.join();
    pipeline->release();
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    state.counters["decoded/s"] = static_cast<double>(b.decoded - a.decoded) / seconds;
    state.counters["presented/s"] = static_cast<double>(b.rendered - a.rendered) / seconds;
    state.counters["painted/s"] = static_cast<double>(b.painted - a.painted) / seconds;
    state.counters["cpu%"] = 100 * (b.cpu - a.cpu) / seconds;
  }
  gtk_widget_destroy(window);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  g_main_context_release(nullptr);
}
BENCHMARK(BM_Flood720p2000fps)->Args({1, 5})->Args({0, 5})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
