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
#include <fstream>

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/decoder.hpp"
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

}  // namespace
