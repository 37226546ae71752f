// The receiving picture path at 1080p: depacketise + assemble per frame, decode per frame (H.264
// through libavcodec, VP8 through libvpx), and packets per second through the intake, the queue and
// the video thread. Streams are the test pattern encoded once up front (60 frames, one key frame).
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/decoder/decoder.hpp"
#include "viewer/frame_assembler.hpp"
#include "viewer/packet_intake.hpp"
#include "viewer/testing/test_stream.hpp"
#include "viewer/video_thread.hpp"

namespace {

using namespace molvex_viewer;
using namespace molvex_viewer::test_stream;
namespace dec = molvex_platform::decoder;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 60;

struct Stream {
  std::vector<Bytes> units;                  // encoded frames (Annex B or VP8)
  std::vector<std::vector<Bytes>> payloads;  // their RTP payloads
  std::size_t packets = 0;
};

const Stream& h264_stream() {
  static const Stream s = [] {
    Stream st;
    H264Encoder enc(kW, kH);
    for (int i = 0; i < kFrames; ++i) {
      st.units.push_back(enc.encode(pattern_i420(kW, kH, 0, i), i == 0));
      st.payloads.push_back(packetise_h264(st.units.back()));
      st.packets += st.payloads.back().size();
    }
    return st;
  }();
  return s;
}

const Stream& vp8_stream() {
  static const Stream s = [] {
    Stream st;
    dec::testing::Vp8TestEncoder enc(kW, kH, 8000);
    for (int i = 0; i < kFrames; ++i) {
      auto frames = enc.encode(pattern_i420(kW, kH, 0, i), i == 0);
      st.units.push_back(frames.empty() ? Bytes{} : frames.back().data);
      st.payloads.push_back(packetise_vp8(st.units.back(), static_cast<std::uint16_t>(i)));
      st.packets += st.payloads.back().size();
    }
    return st;
  }();
  return s;
}

void BM_DepacketiseAssemble1080p(benchmark::State& state) {
  const Stream& s = h264_stream();
  FrameAssembler a(AssemblerConfig{Codec::h264, 10, {}});
  std::uint16_t seq = 0;
  std::size_t i = 0;
  std::vector<AssembledFrame> out;
  const Instant now = Clock::now();
  std::uint32_t ts = 0;
  for (auto _ : state) {
    const auto& frame = s.payloads[i];
    for (std::size_t k = 0; k < frame.size(); ++k) {
      a.insert(QueuedPacket{now, frame[k], ts, seq++, k + 1 == frame.size()});
    }
    out.clear();
    a.collect_frames(now, out);
    benchmark::DoNotOptimize(out.data());
    ts += 1500;
    i = (i + 1) % s.payloads.size();
  }
  state.counters["packets/frame"] = double(s.packets) / kFrames;
  state.counters["bytes/frame"] = [&] {
    std::size_t b = 0;
    for (const auto& u : s.units) b += u.size();
    return double(b) / kFrames;
  }();
}
BENCHMARK(BM_DepacketiseAssemble1080p)->Unit(benchmark::kMicrosecond);

// One video-thread pass over a frame that never completes. Arg 1: every one of its 2 048 packets
// starts a key frame (an SPS each); arg 0: an ordinary 2 048-packet frame with one start. Reports
// the packets visited per pass too.
void BM_PassOverIncompleteFrame(benchmark::State& state) {
  const bool every_start = state.range(0) != 0;
  FrameAssembler a(AssemblerConfig{Codec::h264, 10, {}});
  const Instant now = Clock::now();
  const Bytes sps{0x67, 0x42, 0x00, 0x28}, idr{0x65, 0x88, 0x80}, p{0x41, 0x9A, 0x00};
  for (std::uint16_t i = 0; i < 2048; ++i) a.insert(QueuedPacket{now, every_start || i == 0 ? (every_start ? sps : idr) : p, 9, i, false});
  std::vector<AssembledFrame> out;
  const std::uint64_t steps = a.scan_steps();
  std::uint64_t passes = 0;
  for (auto _ : state) {
    out.clear();
    a.collect_frames(now, out);
    benchmark::DoNotOptimize(out.data());
    ++passes;
  }
  state.counters["starts"] = double(a.keyframe_start_count());
  state.counters["visited/pass"] = double(a.scan_steps() - steps) / double(passes ? passes : 1);
}
BENCHMARK(BM_PassOverIncompleteFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One video-thread pass with a nearly full missing list, which each pass walks (give-up check, NACK
// pass, deadline): every other sequence number missing for 1 000 packets (a host sending every
// 200th number no longer builds such a list: its gaps outrun the packets that came and give up).
void BM_PassWithSparseSequence(benchmark::State& state) {
  FrameAssembler a(AssemblerConfig{Codec::h264, 10, {}});
  const Instant now = Clock::now();
  const Bytes idr{0x65, 0x88, 0x80}, p{0x41, 0x9A, 0x00};
  a.insert(QueuedPacket{now, idr, 0, 0, true});
  std::uint16_t seq = 0;
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    seq = static_cast<std::uint16_t>(seq + 2);
    a.insert(QueuedPacket{now, p, i, seq, true});
  }
  std::vector<AssembledFrame> out;
  for (auto _ : state) {
    out.clear();
    a.collect_frames(now, out);
    a.giveup_check(now);
    a.keyframe_rule(now);
    benchmark::DoNotOptimize(a.nack_pass(now));
    benchmark::DoNotOptimize(a.next_deadline());
  }
  state.counters["missing"] = double(a.missing_count());
}
BENCHMARK(BM_PassWithSparseSequence)->Unit(benchmark::kMicrosecond);

// One second of a host sending padding-only packets at 50 Mbit/s (1200 bytes: 5 208 a second) whose
// sequence numbers skip 200 after every packet (Arg 1), or follow each other (Arg 0), each packet
// with its own video-thread pass as on an idle thread. The time per iteration is the CPU one second
// of such a host costs the assembler; the counters are the numbers waited for and asked for in it.
void BM_SecondOfPaddingWithGaps(benchmark::State& state) {
  constexpr int kPackets = 5208;
  const std::uint16_t step = state.range(0) ? 201 : 1;
  FrameAssembler a(AssemblerConfig{Codec::h264, 10, {}});
  Instant t = Clock::now();
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  a.insert(QueuedPacket{t, Bytes{0x65, 0x88, 0x80}, ts, seq, true});
  std::vector<AssembledFrame> out;
  std::uint64_t missing = 0, asked = 0, seconds = 0;
  for (auto _ : state) {
    const auto counted = a.counters();
    for (int i = 0; i < kPackets; ++i) {
      t += std::chrono::microseconds(192);
      seq = static_cast<std::uint16_t>(seq + step);
      a.insert(QueuedPacket{t, Bytes{}, ++ts, seq, false});
      out.clear();
      a.collect_frames(t, out);
      a.giveup_check(t);
      a.keyframe_rule(t);
      benchmark::DoNotOptimize(a.nack_pass(t));
      benchmark::DoNotOptimize(a.next_deadline());
    }
    missing += a.counters().missing - counted.missing;
    asked += a.counters().nack_packets - counted.nack_packets;
    ++seconds;
  }
  state.counters["waited_per_s"] = double(missing) / double(seconds);
  state.counters["asked_per_s"] = double(asked) / double(seconds);
}
BENCHMARK(BM_SecondOfPaddingWithGaps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void decode_bench(benchmark::State& state, Codec codec, const Stream& s) {
  auto made = dec::make_decoder(codec);
  auto decoder = std::move(std::get<std::unique_ptr<dec::VideoDecoder>>(made));
  // The stream in a loop: one key frame, then 59 inter frames, as a host sends after a request.
  std::size_t i = 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    auto r = decoder->decode(s.units[i], i == 0);
    if (!std::holds_alternative<dec::DecodedPicture>(r)) ++failures;
    benchmark::DoNotOptimize(r);
    i = (i + 1) % s.units.size();
  }
  state.counters["failures"] = double(failures);
}

void BM_DecodeH264_1080p(benchmark::State& state) { decode_bench(state, Codec::h264, h264_stream()); }
void BM_DecodeVp8_1080p(benchmark::State& state) { decode_bench(state, Codec::vp8, vp8_stream()); }
BENCHMARK(BM_DecodeH264_1080p)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeVp8_1080p)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A decoder that costs nothing, so the intake, queue and assembler are what is measured.
class NullDecoder final : public dec::VideoDecoder {
 public:
  dec::DecodeResult decode(std::span<const std::uint8_t>, bool) override { return dec::NoPicture{}; }
  std::string name() const override { return "null"; }
};

void BM_IntakePackets1080p60(benchmark::State& state) {
  const Stream& s = h264_stream();
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [shared, rx] = make_video_shared();
    std::thread video(video_thread, std::move(rx), Codec::h264, shared, VideoEventSink{}, VideoThreadSettings{},
                      [](Codec) -> dec::MakeResult { return std::unique_ptr<dec::VideoDecoder>(std::make_unique<NullDecoder>()); });
    auto intake = PacketIntake::open(shared);
    std::vector<std::vector<molvex_platform::webrtc::RtpPacketIn>> frames;
    for (const auto& p : s.payloads) frames.push_back(to_rtp(p, seq, ts += 1500));
    state.ResumeTiming();
    // One second of 1080p60: 60 frames pushed as fast as the intake takes them.
    for (auto& f : frames) {
      for (auto& p : f) {
        while (intake->push(std::move(p)) == IntakeStatus::dropped) std::this_thread::yield();
        ++total;
      }
    }
    // Dropping both sending ends lets the video thread drain the queue, then end.
    {
      std::lock_guard lock(shared->intake_mutex);
      shared->sender.reset();
    }
    intake.reset();
    video.join();  // drains what is left, then sees the disconnected queue
    if (shared->stats.snapshot().assembler.packets != s.packets) state.SkipWithError("packets lost in the intake");
  }
  state.counters["packets/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["packets/frame"] = double(s.packets) / kFrames;
}
BENCHMARK(BM_IntakePackets1080p60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
