// libx264 encode of 1080p frames through the media encoder, at a screen-like 8 Mbit/s, by both
// backends (libx264 directly, told which blocks are unchanged; libx264 through libavcodec) and
// three kinds of content:
//   0 every pixel changes every frame (a moving pattern over the whole screen);
//   1 the latency bench's screen: a scrolling band of two thirds of the screen, a moving square,
//     a bar of changing cells at the top, the rest still; numbered as the capture numbers a grab
//     of the changed rectangles;
//   2 typing: one more glyph on a line of text each frame, the rest still;
//   3 content 1 in a 1024x512 region in the middle of the screen, the bar above it, the rest still;
//   4 only the bar of changing cells at the top (a 1024x16 strip), the rest still.
// Counters: bytes per frame, and CPU per frame of the whole process (x264's slice threads too).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "media/video_encoder.hpp"

namespace {

using namespace molvex_media;
using molvex_platform::capture::PixelBuffer;
namespace enc = molvex_platform::encoder;

constexpr std::uint32_t kW = 1920, kH = 1080;

void fill_y(PixelBuffer& pic, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::uint8_t* y = pic.y();
  for (std::uint32_t row = y0; row < std::min(y0 + h, pic.height()); ++row) {
    std::fill_n(y + row * pic.stride() + x0, std::min(w, pic.width() - x0), v);
  }
}

// A still desktop: flat areas, sharp edges, lines of "text".
std::shared_ptr<PixelBuffer> desktop() {
  auto pic = std::make_shared<PixelBuffer>(kW, kH);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) pic->y()[y * pic->stride() + x] = ((x / 64 + y / 32) % 2) ? 200 : 60;
  }
  for (std::uint32_t line = 0; line < 40; ++line) {
    for (std::uint32_t x = 100; x < 1800; x += 9) {
      if (rng() % 5) fill_y(*pic, x, 40 + line * 26, 7, 14, std::uint8_t(rng() % 80));
    }
  }
  std::fill(pic->uv(), pic->uv() + pic->stride() * kH / 2, std::uint8_t(128));
  return pic;
}

std::vector<std::shared_ptr<PixelBuffer>> pictures(int content, int count) {
  std::mt19937 rng(3);
  std::vector<std::shared_ptr<PixelBuffer>> out;
  auto still = desktop();
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<PixelBuffer> pic;
    // Where the picture changed, as the capture would say (the whole of it for content 0).
    std::vector<molvex_platform::capture::PixelRect> changed{{0, 0, kW, kH}};
    if (content == 0) {
      pic = std::make_shared<PixelBuffer>(kW, kH);
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          std::uint8_t v = ((x / 64 + y / 32) % 2) ? 200 : 60;
          if (x > 400 && x < 1200 && y > 300 && y < 700) v = std::uint8_t(rng() & 0xFF);
          pic->y()[y * pic->stride() + x] = std::uint8_t(v + i);
        }
      }
      std::fill(pic->uv(), pic->uv() + pic->stride() * kH / 2, std::uint8_t(128));
    } else if (content == 4) {
      pic = std::make_shared<PixelBuffer>(*still);
      for (std::uint32_t cell = 0; cell < 64; ++cell) {
        fill_y(*pic, 16 + 16 * cell, 16, 16, 16, ((std::uint64_t(1'700'000'000'000) + 16 * i) >> (63 - cell)) & 1 ? 255 : 0);
      }
      changed = {{16, 16, 1024, 16}};
    } else if (content == 1 || content == 3) {
      // The latency bench's content over the whole screen below the bar, or in a 1024x512 region in
      // the middle of it (as molvex_latency_bar --region draws it).
      const bool region = content == 3;
      const std::uint32_t ax = region ? 448 : 0, aw = region ? 1024 : kW;
      const std::uint32_t band_y = region ? 284 : 48, band_h = region ? 341 : 672;
      const std::uint32_t sq = region ? 155 : 160, sq_y = region ? band_y + band_h + 8 : 760;
      pic = std::make_shared<PixelBuffer>(*still);
      for (std::uint32_t y = band_y; y < band_y + band_h; ++y) {
        std::uint8_t* row = pic->y() + y * pic->stride() + ax;
        for (std::uint32_t x = 0; x < aw; ++x) row[x] = std::uint8_t(128 + 100 * std::sin(6.2832 * ((x + 6 * i) % 384) / 384));
      }
      for (std::uint32_t y = band_y / 2; y < (band_y + band_h) / 2; ++y) {
        std::uint8_t* row = pic->uv() + y * pic->stride() + ax;
        for (std::uint32_t x = 0; x < aw; x += 2) {
          row[x] = std::uint8_t(128 + 60 * std::sin(6.2832 * ((x + 6 * i) % 384) / 384));
          row[x + 1] = std::uint8_t(128 + 60 * std::cos(6.2832 * ((x + 6 * i) % 384) / 384));
        }
      }
      const std::uint32_t span = aw - sq, pos = (12 * std::uint32_t(i)) % (2 * span);
      fill_y(*pic, ax + (pos < span ? pos : 2 * span - pos), sq_y, sq, sq, 180);
      for (std::uint32_t cell = 0; cell < 64; ++cell) {
        fill_y(*pic, 16 + 16 * cell, 16, 16, 16, ((std::uint64_t(1'700'000'000'000) + 16 * i) >> (63 - cell)) & 1 ? 255 : 0);
      }
      changed = {{16, 16, 1024, 16}, {ax, band_y, aw, band_h}, {ax, sq_y, aw, sq}};
    } else {
      pic = std::make_shared<PixelBuffer>(*still);
      for (int g = 0; g <= i; ++g) fill_y(*pic, 300 + 9 * std::uint32_t(g), 500, 7, 14, std::uint8_t(20 + g));
      changed = {{(300 + 9 * std::uint32_t(i)) & ~1u, 500, 8, 14}};
    }
    // Made from the picture before it, except the first (whose predecessor is the last).
    std::uint64_t base = out.empty() ? 0 : out.back()->origin().serial;
    pic->set_origin({PixelBuffer::next_serial(), {}});
    if (base) pic->set_origin({pic->origin().serial, {{base, changed}}});
    out.push_back(pic);
  }
  return out;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Arguments: backend (0 libx264 directly, 1 through libavcodec), content (see above).
void BM_Encode1080p(benchmark::State& state) {
  const bool direct = state.range(0) == 0;
  auto pics = pictures(int(state.range(1)), state.range(1) == 0 ? 8 : 30);
  std::size_t bytes = 0;
  auto epoch = std::chrono::steady_clock::now();
  auto backend = direct ? enc::shared_x264_backend() : enc::shared_libavcodec_backend();
  auto created =
      VideoEncoder::create({kW, kH, 8'000'000, 60}, [&](EncodedFrame f) { bytes += f.bytes.size(); }, epoch, backend);
  if (!std::holds_alternative<std::unique_ptr<VideoEncoder>>(created)) {
    state.SkipWithError(std::get<std::string>(created).c_str());
    return;
  }
  auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(created);
  std::size_t i = 0;
  // The first frame (a key frame) outside the measurement.
  encoder->encode(CapturedFrame{pics[0], epoch, kW, kH}, false);
  bytes = 0;
  const double cpu_start = cpu_seconds();
  for (auto _ : state) {
    ++i;
    CapturedFrame frame{pics[i % pics.size()], epoch + std::chrono::microseconds(16'667 * i), kW, kH};
    encoder->encode(frame, false);
  }
  const double cpu = cpu_seconds() - cpu_start;
  state.counters["bytes_per_frame"] = double(bytes) / double(i ? i : 1);
  state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / double(i ? i : 1);
}

BENCHMARK(BM_Encode1080p)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->ArgNames({"via_libavcodec", "content"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace
