#pragma once
// What both presenters of a picture view share: the hand-over of the one picture waiting for the
// main thread, the current picture (drawn again when GTK asks), the reports of pictures drawn, and
// the counters. A presenter derives from it and says, through the hooks below, what it does with a
// picture on the submitting thread (gl_presenter.hpp: find the parts that changed; soft_presenter.hpp:
// convert it to RGB at its shown size), as it is handed over and taken, and how it asks GTK to paint.
//
// Threads: "main" members only on the main thread; `mutex` guards the hand-over; `convert_mutex` is
// held by one submit from its presenter's work until its picture waits, so pictures wait in the
// order they were worked on (their differences are counted against each other).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/glview/picture_view.hpp"
#include "platform/glview/present_timing.hpp"

namespace molvex_platform::glview {

inline constexpr std::string_view kViewLog = "molvex::native";
inline constexpr std::int64_t kDefaultRefreshNs = 16'666'667;  // 60 Hz

// Until a session's first picture the area shows what the viewer page shows behind its cards
// (viewer.css: linear-gradient(160deg, #f5f5f7, #e8e8ed)). The page turns see-through while it
// waits for the picture, so its turn to the picture only takes its card away: a small repaint.
inline constexpr double kBackdropFrom[3] = {0xf5 / 255.0, 0xf5 / 255.0, 0xf7 / 255.0};
inline constexpr double kBackdropTo[3] = {0xe8 / 255.0, 0xe8 / 255.0, 0xed / 255.0};

struct PictureView::Impl {
  virtual ~Impl() = default;

  // ---- the presenter's hooks ----
  // Before the first picture (any thread): what submit does once per size and place, done now.
  virtual void prepare(int picture_w, int picture_h, const PictureDraw& where, const std::function<bool()>& give_way) {
    (void)picture_w, (void)picture_h, (void)where, (void)give_way;
  }
  // Submitting thread, `convert_mutex` held: the presenter's work on a new picture (or a clear).
  virtual void work_on(const PictureDraw& draw) = 0;
  // `mutex` held, as that picture becomes the waiting one (`pending` still holds the one it
  // replaces, if any).
  virtual void hand_over_locked(const PictureDraw& draw) = 0;
  // Submitting thread, `convert_mutex` held, `mutex` not, after the hand-over or instead of it (the
  // view failed): lets go of what the work and the replaced picture held.
  virtual void drop_work() {}
  // Main thread, `mutex` held, as the render or draw signal takes the waiting picture (`next`, none
  // when nothing waits).
  virtual void take_locked(const std::optional<PictureDraw>& next) = 0;
  // Main thread, once the hand-over of a new picture has run: asks GTK to paint it.
  virtual void request_paint() = 0;
  // Main thread, a new session on the same area: the last session's picture goes now.
  virtual void restart() = 0;
  // Main thread, the area is unrealized: the presenter's own resources and pictures go.
  virtual void release(GtkWidget* widget) = 0;
  // `mutex` held: a failure drops what waits.
  virtual void clear_pending_locked() {}

  // ---- main thread ----
  GtkWidget* area = nullptr;  // cleared when the widget is destroyed
  std::optional<PictureDraw> current;  // redrawn when GTK asks (expose, resize) without a new picture
  struct Drawn {
    PresentedFn fn;
    PresentedTimes times;
    std::shared_ptr<PresentedTimes> times_out;
  };
  std::deque<Drawn> presented;  // drawn, waiting for the frame clock's after-paint
  GdkFrameClock* clock = nullptr;
  gulong after_paint_id = 0, before_paint_id = 0;
  std::optional<TimePoint> paint_start;
  bool first_logged = false;  // the first picture's stages went to the log

  // ---- any thread ----
  std::mutex mutex;
  std::optional<PictureDraw> pending;
  TimePoint pending_submitted{}, pending_dispatched{}, pending_ready{}, pending_submit_start{};
  std::string error;  // set once the area is gone or its GL setup failed
  bool dispatched = false;  // the main thread has run the hand-over of the pending picture
  std::atomic<std::uint64_t> waits{0}, handlers{0}, not_shown{0}, drawn{0};
  std::atomic<std::int64_t> refresh_ns{kDefaultRefreshNs};
  PresentTiming timing;
  std::mutex convert_mutex;

  void fail(std::string text);
};

using ImplPtr = std::shared_ptr<PictureView::Impl>;

// What a render or draw signal takes from the hand-over: the waiting picture, if any, with its
// instants so far (the presenter's own part of it goes through take_locked).
struct Taken {
  std::optional<PictureDraw> next;
  PresentedTimes times;
};
Taken take_pending(PictureView::Impl& impl);
// The taken picture becomes the current one (redrawn on expose); its report waits for after-paint.
void make_current(PictureView::Impl& impl, Taken& t);

// A signal handler that holds the view alive while connected.
gulong connect_view(GtkWidget* widget, const char* signal, GCallback cb, const ImplPtr& impl);

cairo_rectangle_int_t unite(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b);

}  // namespace molvex_platform::glview
