// What one picture costs from submit() to the presentation report: with the GL presenter the upload
// of a 1920 x 1080 I420 picture into the GtkGLArea's textures, the draw, and GTK's paint of the
// window (under Xvfb with llvmpipe this includes reading the GL picture back into the window); with
// the software presenter (a GtkDrawingArea) the scaling and conversion to RGB on the submitting
// thread and the paint. Every row of the picture changes between frames, as in a moving picture.
// Arguments: window width, height, presenter (0 GL, 1 software).
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "platform/glview/picture_view.hpp"

namespace {

using molvex_platform::glview::PictureDraw;
using molvex_platform::glview::PictureFrame;
using molvex_platform::glview::PictureView;

void pump_until(const bool& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
}

void BM_Present1080p(benchmark::State& state) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  g_main_context_acquire(nullptr);
  const int win_w = static_cast<int>(state.range(0)), win_h = static_cast<int>(state.range(1));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), win_w, win_h);
  GtkWidget* area = state.range(2) ? gtk_drawing_area_new() : gtk_gl_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  auto attached = PictureView::attach(area);
  if (!std::holds_alternative<std::shared_ptr<PictureView>>(attached)) {
    state.SkipWithError(std::get<std::string>(attached).c_str());
    return;
  }
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  const int w = 1920, h = 1080;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(w * h)), u(static_cast<std::size_t>(w * h / 4)), v(u.size());
  int n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < y.size(); i += 64) y[i] = static_cast<std::uint8_t>(n + i);
    bool presented = false;
    PictureDraw d;
    d.frame = PictureFrame{w, h, y.data(), u.data(), v.data(), w, w / 2, w / 2, nullptr};
    d.drawable_w = win_w;
    d.drawable_h = win_h;
    d.w = static_cast<float>(win_w);
    d.h = static_cast<float>(win_h);
    d.on_presented = [&](std::chrono::steady_clock::time_point, bool) { presented = true; };
    view->acquire();
    view->submit(std::move(d));
    pump_until(presented);
    ++n;
  }
  state.counters["frames_drawn"] = static_cast<double>(view->frames_drawn());
  gtk_widget_destroy(window);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  g_main_context_release(nullptr);
}
BENCHMARK(BM_Present1080p)
    ->Args({1920, 1080, 0})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()  // swscale's band threads and the GL driver's count too
    ->UseRealTime();

}  // namespace
