// The software presenter's conversion of one 1920 x 1080 picture for the window, on the submitting
// thread: the CPU a frame costs when a 1024 x 16 strip changes (typing, a ticking clock), when a
// 1024 x 512 region moves, and when the whole picture does; shown in the default window (1280 x 800,
// the picture x0.669) and 1:1. Two images stay on the screen meanwhile, as the presenter holds them.
// Arguments: window (0 default, 1 1:1), content (0 strip, 1 region, 2 whole).
#include <deque>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/glview/impl/soft_picture.hpp"

namespace {

using molvex_platform::glview::PictureFrame;
using molvex_platform::glview::SoftConverter;
using molvex_platform::glview::SoftImage;
using molvex_platform::glview::SoftTarget;

struct Picture {
  static constexpr int kW = 1920, kH = 1080;
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(kW * kH), u = std::vector<std::uint8_t>(kW * kH / 4),
                            v = std::vector<std::uint8_t>(kW * kH / 4);
  PictureFrame frame() const {
    PictureFrame f;
    f.width = kW, f.height = kH;
    f.y = y.data(), f.u = u.data(), f.v = v.data();
    f.y_stride = kW, f.u_stride = f.v_stride = kW / 2;
    return f;
  }
  void fill(std::mt19937& rng, int x0, int y0, int w, int h) {
    std::uniform_int_distribution<int> byte(16, 240);
    for (int r = y0; r < y0 + h; ++r)
      for (int c = x0; c < x0 + w; ++c) y[r * kW + c] = static_cast<std::uint8_t>(byte(rng));
    for (int r = y0 / 2; r < (y0 + h) / 2; ++r)
      for (int c = x0 / 2; c < (x0 + w) / 2; ++c) {
        u[r * kW / 2 + c] = static_cast<std::uint8_t>(byte(rng));
        v[r * kW / 2 + c] = static_cast<std::uint8_t>(byte(rng));
      }
  }
};

void BM_SoftConvert(benchmark::State& state) {
  const SoftTarget target = state.range(0) == 0 ? SoftTarget{0, 0, 1, 1, 1285, 723, false, true}
                                                : SoftTarget{0, 0, 1, 1, 1920, 1080, true, true};
  std::mt19937 rng(49);
  // Two pictures that differ in the part that changes; the stream alternates between them.
  Picture a, b;
  a.fill(rng, 0, 0, Picture::kW, Picture::kH);
  b = a;
  switch (state.range(1)) {
    case 0: b.fill(rng, 448, 0, 1024, 16); break;
    case 1: b.fill(rng, 448, 284, 1024, 512); break;
    default: b.fill(rng, 0, 0, Picture::kW, Picture::kH); break;
  }
  SoftConverter converter;
  std::deque<SoftImage> on_screen;
  std::size_t n = 0;
  // The first conversions start afresh and fill the image pool: not what a stream costs.
  for (int i = 0; i < 4; ++i) {
    on_screen.push_back(converter.convert((n++ % 2 ? b : a).frame(), target).image);
    if (on_screen.size() > 2) on_screen.pop_front();
  }
  for (auto _ : state) {
    on_screen.push_back(converter.convert((n++ % 2 ? b : a).frame(), target).image);
    if (on_screen.size() > 2) on_screen.pop_front();
  }
  state.SetLabel(std::string(state.range(0) == 0 ? "window x0.669 " : "1:1 ") +
                 (state.range(1) == 0 ? "strip 1024x16" : state.range(1) == 1 ? "region 1024x512" : "whole"));
}
BENCHMARK(BM_SoftConvert)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
