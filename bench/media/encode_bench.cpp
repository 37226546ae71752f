// libx264 encode of one 1080p frame through the media encoder, at a screen-like 8 Mbit/s.
#include <benchmark/benchmark.h>

#include <random>

#include "media/video_encoder.hpp"

namespace {

using namespace molvex_media;
using molvex_platform::capture::PixelBuffer;

// Screen-like content: flat areas, sharp edges, and a region that changes every frame.
std::vector<std::shared_ptr<PixelBuffer>> pictures(std::uint32_t w, std::uint32_t h, int count) {
  std::mt19937 rng(3);
  std::vector<std::shared_ptr<PixelBuffer>> out;
  for (int i = 0; i < count; ++i) {
    auto pic = std::make_shared<PixelBuffer>(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t v = ((x / 64 + y / 32) % 2) ? 200 : 60;
        if (x > 400 && x < 1200 && y > 300 && y < 700) v = std::uint8_t(rng() & 0xFF);
        pic->y()[y * pic->stride() + x] = std::uint8_t(v + i);
      }
    }
    std::fill(pic->uv(), pic->uv() + pic->stride() * h / 2, std::uint8_t(128));
    out.push_back(pic);
  }
  return out;
}

void BM_Encode1080p(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  auto pics = pictures(w, h, 8);
  std::size_t bytes = 0;
  auto epoch = std::chrono::steady_clock::now();
  auto created = VideoEncoder::create({w, h, 8'000'000, 30}, [&](EncodedFrame f) { bytes += f.bytes.size(); }, epoch);
  if (!std::holds_alternative<std::unique_ptr<VideoEncoder>>(created)) {
    state.SkipWithError(std::get<std::string>(created).c_str());
    return;
  }
  auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(created);
  std::size_t i = 0;
  for (auto _ : state) {
    CapturedFrame frame{pics[i % pics.size()], epoch + std::chrono::milliseconds(33 * i), w, h};
    encoder->encode(frame, false);
    ++i;
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(i ? i : 1);
}

BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
