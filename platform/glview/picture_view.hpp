#pragma once
// The viewer window's picture surface: OpenGL in the window's GtkGLArea, which lies beneath the
// transparent web view in the window's GtkOverlay. GTK draws a GtkGLArea on the main thread only, so
// the render thread hands each picture over (`submit`) and the area's render signal uploads and
// draws it; only the 16x16 blocks in which a picture differs from the one before are uploaded. With a software rasteriser a GtkDrawingArea in the same place takes the pictures
// instead (presenter.hpp): submit converts each to RGB at its shown size and the area paints it. One picture may wait for the main thread at a time: that is the "drawable" the render
// thread acquires, and the back-pressure that keeps a slow main loop from queueing stale frames.
//
// attach() and everything GTK runs on the main thread; acquire(), submit(), stats() and the
// destructor may run on any thread. No GTK type leaks out of this header.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

typedef struct _GtkWidget GtkWidget;

namespace molvex_platform::glview {

// Whether this machine can draw with OpenGL at all: a GLX-capable X display. Nothing, or
// "没有 OpenGL 设备". Safe from any thread (its own X connection, asked once and remembered).
std::optional<std::string> gl_probe_device();

// Runs `fn` on the main thread (the GLib default context) without waiting; false when it cannot be
// handed over.
bool run_on_main_thread(std::function<void()> fn);

// MOLVEX_VSYNC set to exactly "0" turns the swap interval to 0; anything else leaves the default.
bool vsync_off_from_env();

// One I420 picture; `keep` holds the planes alive until the main thread has drawn them.
struct PictureFrame {
  int width = 0, height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int y_stride = 0, u_stride = 0, v_stride = 0;
  std::shared_ptr<const void> keep;
  // The decoder's number for the picture (0: none) and, per row of 16 pixels, 1 where it equals the
  // picture numbered one less (empty: not known); held alive by `keep`.
  std::uint64_t sequence = 0;
  std::span<const std::uint8_t> still_rows;
};

using PresentedFn = std::function<void(std::chrono::steady_clock::time_point presented, bool estimated)>;
struct PresentedTimes;  // present_timing.hpp

// What to draw: the picture (none: clear only), where (drawable pixels, top-left origin) and which
// part of the picture (u0, v0 top-left, u1, v1 bottom-right, fractions of the picture).
struct PictureDraw {
  std::optional<PictureFrame> frame;
  int drawable_w = 1, drawable_h = 1;
  float x = 0, y = 0, w = 0, h = 0;
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  bool nearest = false;  // pixel-exact pictures are sampled nearest, scaled ones linear
  bool bt709 = false;    // the software presenter's matrix (GL uses `matrix`)
  // YCbCr to RGB, column-major 4 x 4 (columns Y, Cb, Cr, offset); BT.601 unless the caller says otherwise.
  std::array<float, 16> matrix{1.164384f, 1.164384f, 1.164384f, 0.f, 0.f, -0.391762f, 2.017232f, 0.f,
                               1.596027f, -0.812968f, 0.f, 0.f, -0.874202f, 0.531668f, -1.085631f, 1.f};
  // When the picture was ready to be handed over (decoded), for the presentation log; none: unknown.
  std::chrono::steady_clock::time_point ready{};
  PresentedFn on_presented;  // called at most once, on the main thread
  // When set, filled with the picture's instants on its way through the view just before
  // on_presented is called (for the latency samples' finer steps).
  std::shared_ptr<PresentedTimes> times_out;
  // Called instead, on the submitting thread, when a newer submit replaced this picture before the
  // main thread drew it. A redraw of the same picture (same `keep`) does not drop it: its
  // on_presented then runs together with the redraw's.
  std::function<void()> on_dropped;
};

class PictureView {
 public:
  struct Impl;
  // Main thread only: takes the GtkGLArea (a reference is held), shows it, creates the GL objects;
  // a GtkDrawingArea is taken for the software presenter.
  // Errors: "必须在主线程插入画面视图", "画面视图不是 GtkGLArea", "没有 OpenGL 设备",
  // "OpenGL 初始化失败：{}" (the context's or the shader compiler's text).
  static std::variant<std::shared_ptr<PictureView>, std::string> attach(GtkWidget* gl_area);
  // The same for the viewer window with this label, with the presenter viewer_presenter() picks:
  // "控制端窗口不存在" without one.
  static std::variant<std::shared_ptr<PictureView>, std::string> attach_viewer_window(const std::string& label);

  explicit PictureView(std::shared_ptr<Impl> impl);
  ~PictureView();  // detaches on the main thread; the area keeps its last picture
  PictureView(const PictureView&) = delete;
  PictureView& operator=(const PictureView&) = delete;

  // Always true: a picture still waiting is replaced by the next submit. Counted as a wait.
  bool acquire();
  // Before the first picture, once its size is known: the work submit does once for pictures of
  // that size and place (software: the converter's buffers and images) is done now. `where` as for
  // submit, without a frame. Once `give_way` (asked now and then) turns true, only what the first
  // submit needs is finished.
  void prepare(int picture_w, int picture_h, const PictureDraw& where, const std::function<bool()>& give_way = {});
  // Hands a picture to the main thread (replacing one still waiting) and asks GTK to redraw. An
  // error once the area is gone or its GL setup failed.
  std::optional<std::string> submit(PictureDraw draw);
  // {"waits", "handlers", "notShown"}: acquisitions, reports made, and of those the ones without a
  // presentation time from the system (all of them, as GTK gives none without a compositor).
  nlohmann::ordered_json stats_json() const;
  // The refresh interval of the monitor the area was on when attached; 60 Hz when the display does
  // not tell (Xvfb reports 0 Hz).
  std::chrono::nanoseconds refresh_interval() const;

  // Frames drawn by the render signal (tests and benchmarks).
  std::uint64_t frames_drawn() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace molvex_platform::glview
