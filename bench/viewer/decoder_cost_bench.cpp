// What hostile access units cost the H.264 decoder, against a calm picture of the same size: one
// 1080p frame carrying 100 000 filler units, an 8192x4352 IDR cut into one slice per macroblock, and
// a stream switching 1080p <-> 8192x4352 on every frame through new parameter sets without an IDR.
// Memory is the process's growth from before the decoder was made (heap in use: mallinfo2's main
// arena plus mapped blocks; and RSS). Run one case per process (--benchmark_filter), so what an
// earlier case left behind does not blur the next.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/decoder.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"
#include "platform/decoder/testing/h264_syntax.hpp"
#include "viewer/testing/test_stream.hpp"

namespace {

namespace dec = molvex_platform::decoder;
namespace syn = molvex_platform::decoder::testing;
using molvex_viewer::test_stream::Bytes;

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double heap_mib() {
  const struct mallinfo2 m = ::mallinfo2();
  return double(m.uordblks + m.hblkhd) / (1 << 20);
}

std::unique_ptr<dec::VideoDecoder> h264() {
  return std::get<std::unique_ptr<dec::VideoDecoder>>(dec::make_decoder(dec::Codec::h264));
}

// Three 1080p frames from the host's encoder: a key frame, then two inter frames.
const std::vector<Bytes>& stream_1080p() {
  static const std::vector<Bytes> s = [] {
    molvex_viewer::test_stream::H264Encoder enc(1920, 1080);
    std::vector<Bytes> out;
    for (int i = 0; i < 3; ++i) out.push_back(enc.encode(molvex_viewer::test_stream::pattern_i420(1920, 1080, 0, i), i == 0));
    return out;
  }();
  return s;
}

void report(benchmark::State& state, double heap0, double rss0, double ms_per_frame) {
  state.counters["heap_MiB"] = heap_mib() - heap0;
  state.counters["rss_MiB"] = rss_mib() - rss0;
  state.counters["ms_per_frame"] = ms_per_frame;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A 1080p stream whose last frame carries `fillers` two-byte filler units behind its slices.
void BM_FillerUnits1080p(benchmark::State& state) {
  const auto& s = stream_1080p();
  Bytes flood = s[2];
  for (std::int64_t i = 0; i < state.range(0); ++i) flood.insert(flood.end(), {0, 0, 0, 1, 0x0C, 0xFF});
  for (auto _ : state) {
    const double heap0 = heap_mib(), rss0 = rss_mib();
    auto d = h264();
    d->decode(s[0], true);
    d->decode(s[1], false);
    const auto t = std::chrono::steady_clock::now();
    d->decode(flood, false);
    report(state, heap0, rss0, ms_since(t));
  }
}
BENCHMARK(BM_FillerUnits1080p)->Arg(0)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// An 8192x4352 IDR in `slices` slices of equal length, decoded twice.
void BM_SlicedIdr8K(benchmark::State& state) {
  constexpr std::uint32_t kMbs = 512 * 272;
  const auto slices = static_cast<std::uint32_t>(state.range(0));
  Bytes au = syn::annexb({syn::make_sps({.mbs_w = 512, .mbs_h = 272, .refs = 1, .poc_type = 0}), syn::plain_pps()});
  for (std::uint32_t i = 0; i < slices; ++i) syn::append_annexb(au, syn::idr_slice(i * (kMbs / slices)));
  for (auto _ : state) {
    const double heap0 = heap_mib(), rss0 = rss_mib();
    auto d = h264();
    const auto t = std::chrono::steady_clock::now();
    d->decode(au, true);
    d->decode(au, true);
    report(state, heap0, rss0, ms_since(t) / 2);
  }
}
BENCHMARK(BM_SlicedIdr8K)->Arg(1)->Arg(272)->Arg(139264)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1080p inter frames with their parameter sets in front, alternating with an 8192x4352 SPS, PPS and
// a non-IDR slice: 20 pairs after the key frame.
void BM_SizeSwitchWithoutIdr(benchmark::State& state) {
  const auto& s = stream_1080p();
  Bytes sets;
  for (auto unit : dec::split_annexb(s[0])) {
    if (dec::nal_type(unit) == 7 || dec::nal_type(unit) == 8) syn::append_annexb(sets, Bytes(unit.begin(), unit.end()));
  }
  Bytes small = sets;
  small.insert(small.end(), s[1].begin(), s[1].end());
  const Bytes big = syn::annexb({syn::make_sps({.mbs_w = 512, .mbs_h = 272, .refs = 1, .poc_type = 0}),
                                 syn::plain_pps(), syn::intra_slice(2)});
  for (auto _ : state) {
    const double heap0 = heap_mib(), rss0 = rss_mib();
    auto d = h264();
    d->decode(s[0], true);
    constexpr int kPairs = 20;
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
      d->decode(big, false);
      d->decode(small, false);
    }
    report(state, heap0, rss0, ms_since(t) / (2 * kPairs));
  }
}
BENCHMARK(BM_SizeSwitchWithoutIdr)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// 1080p inter frames, decoded with `threads` slice threads (0: libavcodec's choice): the wall time
// and the process's CPU time a frame. Content 0: only a 1024x16 strip changes (a millisecond bar,
// the size of typing or a ticking clock); 1: a gradient scrolls under the whole picture; 2: new noise fills a 1024x512 region each
// frame (the costliest to decode).
void BM_InterFrames1080p(benchmark::State& state) {
  constexpr std::size_t kFrames = 60;
  static std::vector<Bytes> streams[4];
  const auto content = static_cast<std::size_t>(state.range(1));
  std::vector<Bytes>& frames = streams[content];
  if (frames.empty()) {
    molvex_viewer::test_stream::H264Encoder enc(1920, 1080);
    Bytes picture = molvex_viewer::test_stream::pattern_i420(1920, 1080, 0, 0);
    std::uint32_t noise = 12345;
    for (int i = 0; i < int(2 * kFrames + 1); ++i) {
      if (content == 0) {
        // A millisecond bar: 64 cells of 16x16, white where the count has a bit set.
        const std::uint64_t stamp = 1'000'000 + std::uint64_t(i) * 16;
        for (int y = 0; y < 16; ++y)
          for (int x = 448; x < 1472; ++x)
            picture[std::size_t(y) * 1920 + x] = ((stamp >> ((x - 448) / 16)) & 1) ? 235 : 16;
      } else if (content == 3) {
        for (int y = 512; y < 528; ++y)
          for (int x = 960; x < 976; ++x) picture[std::size_t(y) * 1920 + x] = (i & 1) ? 235 : 16;
      } else if (content == 1) {
        picture = molvex_viewer::test_stream::pattern_i420(1920, 1080, 0, i);
      } else if (i > 0) {
        for (int y = 284; y < 796; ++y)
          for (int x = 448; x < 1472; ++x) picture[std::size_t(y) * 1920 + x] = std::uint8_t((noise = noise * 1103515245 + 12345) >> 24);
      }
      frames.push_back(enc.encode(picture, i == 0));
    }
  }
  // The first half lets the encoder's refinement of the still parts settle: only the second counts.
  double bytes = 0;
  for (std::size_t i = kFrames + 1; i < frames.size(); ++i) bytes += double(frames[i].size());
  for (auto _ : state) {
    dec::H264DecoderOptions options;
    options.threads = static_cast<int>(state.range(0));
    auto d = std::get<std::unique_ptr<dec::VideoDecoder>>(dec::make_h264_decoder(options));
    d->decode(frames[0], true);
    for (std::size_t i = 1; i <= kFrames; ++i) d->decode(frames[i], false);
    const auto t = std::chrono::steady_clock::now();
    const double c = cpu_ms();
    for (std::size_t i = kFrames + 1; i < frames.size(); ++i) d->decode(frames[i], false);
    const double n = double(kFrames);
    state.counters["ms_per_frame"] = ms_since(t) / n;
    state.counters["cpu_ms_per_frame"] = (cpu_ms() - c) / n;
    state.counters["kB_per_frame"] = bytes / n / 1000;
  }
}
BENCHMARK(BM_InterFrames1080p)->ArgsProduct({{1, 0}, {0, 1, 2, 3}})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
