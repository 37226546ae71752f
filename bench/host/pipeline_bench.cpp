// The host session's video path per 1080p frame, as it runs in a session: grab (MIT-SHM) and
// convert into a reused buffer (as the capture's pool hands them out), the capture mailbox, the
// encoder thread "molvex-encoder" (libx264), the frame queue, the RTP sender thread (payloader,
// timestamps, pacing) up to the last packet handed to the track's write (SRTP and the socket come
// after). One frame in flight at a time. Per frame: the total, and its parts: capture (grab and
// convert), encode (from the mailbox to the first packet written) and pacing (first to last packet),
// and the CPU time of the whole process per frame (every thread: capture, encoder, x264's, sender).
// Needs an X display: run it under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench/media/bench_screen.hpp"
#include "host/video/encoder_control.hpp"
#include "host/video/quality_preset.hpp"
#include "host/video/rtp_sender.hpp"
#include "platform/webrtc/rtp/pacer.hpp"

namespace {

using namespace molvex_platform::capture;
using Clock = std::chrono::steady_clock;

// When the RTP sender writes the first and the last packet of each frame.
struct PacketSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t frames_done = 0;
  std::size_t packets = 0;
  bool in_frame = false;
  Clock::time_point first, last;
  // Paid as the send pipeline pays it in a session, so the sender waits as it would there.
  std::shared_ptr<molvex_platform::webrtc::rtp::Pacer> pacer;
  std::optional<std::string> write(std::span<const std::uint8_t> packet) {
    auto now = Clock::now();
    if (pacer) pacer->charge(packet.size(), molvex_platform::webrtc::rtp::SentKind::media, molvex_host::budget_now_us());
    std::lock_guard lock(mutex);
    ++packets;
    if (!in_frame) first = now;
    in_frame = true;
    if (packet.size() > 1 && (packet[1] & 0x80)) {  // the marker: the frame's last packet
      last = now;
      in_frame = false;
      ++frames_done;
      cv.notify_all();
    }
    return std::nullopt;
  }
};

// A buffer no one downstream holds any more (the encoder thread keeps the last frame).
std::shared_ptr<PixelBuffer> free_buffer(std::vector<std::shared_ptr<PixelBuffer>>& pool, const StreamConfig& config) {
  for (auto& b : pool) {
    if (b.use_count() == 1) return b;
  }
  pool.push_back(std::make_shared<PixelBuffer>(config.width, config.height));
  return pool.back();
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) / 1e3;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_HostPipeline1080p(benchmark::State& state) {
  const auto preset = molvex_host::quality_preset_or_default(state.range(0) == 60 ? "hd" : "balanced");
  molvex_bench::BenchScreen screen(preset.fps);
  if (!screen.error().empty()) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  const StreamConfig& config = screen.config();
  auto control = std::make_shared<molvex_host::EncoderControl>();
  control->bitrate = preset.bitrate;
  control->fps = preset.fps;
  control->still_qp = molvex_host::still_qp_of(preset);
  control->force_keyframe = true;
  auto queue = std::make_shared<molvex_host::FrameQueue>();
  auto shared = std::make_shared<molvex_host::RtpSenderShared>(control->connection);
  control->request_connect_keyframe(molvex_media::MonoTime(molvex_media::MonoTime::duration(1)));  // every frame is after it
  PacketSink sink;
  sink.pacer = std::make_shared<molvex_platform::webrtc::rtp::Pacer>();
  sink.pacer->set_rate(preset.bitrate);
  molvex_host::PacketiserParams params;
  params.start = Clock::now();
  params.ssrc = 0x1234;
  std::vector<std::shared_ptr<PixelBuffer>> pool;
  std::vector<double> total, capture, encode, pacing, unpaced;
  {
    molvex_host::RtpSender sender(
        queue, [&sink](std::span<const std::uint8_t> p) { return sink.write(p); }, shared, params, "bench",
        sink.pacer);
    molvex_core::NamedThread encoder("molvex-encoder", [control, queue](std::stop_token) {
      molvex_host::encoder_thread_main(control, queue, nullptr);
    });
    int frame = 0;
    double cpu_start = 0;
    for (auto _ : state) {
      if (frame == 1) cpu_start = process_cpu_ms();  // after the key frame
      screen.change(frame);
      auto start = Clock::now();
      auto pixels = free_buffer(pool, config);
      if (!screen.grabber().grab(*pixels)) {
        state.SkipWithError("grab failed");
        break;
      }
      auto grabbed = Clock::now();
      std::uint64_t want;
      {
        std::lock_guard lock(sink.mutex);
        want = sink.frames_done + 1;
      }
      molvex_host::capture_frame_callback(*control, {pixels, start, config.width, config.height});
      pixels.reset();
      std::unique_lock lock(sink.mutex);
      if (!sink.cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink.frames_done >= want; })) {
        state.SkipWithError("no packets from the sender");
        break;
      }
      total.push_back(ms(sink.last - start));
      capture.push_back(ms(grabbed - start));
      encode.push_back(ms(sink.first - grabbed));
      pacing.push_back(ms(sink.last - sink.first));
      unpaced.push_back(ms(sink.first - start));
      ++frame;
    }
    if (frame > 1) state.counters["cpu_ms_per_frame"] = (process_cpu_ms() - cpu_start) / (frame - 1);
    control->stop = true;
    control->wake();
  }
  molvex_bench::report_ms(state, total);
  molvex_bench::report_ms(state, capture, "capture_");
  molvex_bench::report_ms(state, encode, "encode_");
  molvex_bench::report_ms(state, pacing, "pacing_");
  // Up to the first packet: the whole path but the spreading of the frame's packets in time.
  molvex_bench::report_ms(state, unpaced, "unpaced_");
  if (!total.empty()) {
    state.counters["packets_per_frame"] = double(sink.packets) / double(total.size());
    state.counters["keyframes"] = double(control->keyframes.load());
  }
}

// Argument: the preset's frame rate (30 "balanced", 60 "hd"); both at the screen's 1920x1080.
BENCHMARK(BM_HostPipeline1080p)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

}  // namespace
