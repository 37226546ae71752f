/*
 * Times each paint of the area's frame clock and reports drawn pictures as presented at its end.
 * watch_frame_clock connects a before-paint and an after-paint handler to the area's current
 * clock, each holding its own ImplPtr copy. before-paint stamps `paint_start`. after-paint records
 * the paint's length, then flush_presented settles every queued picture and log_timing writes a
 * summary once one is due. unwatch_frame_clock has to run before the area's clock changes or it is
 * unrealized, so no handler keeps an old clock.
 */
#include "frame_clock.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"

namespace molvex_platform::glview {
namespace {

namespace log = molvex_core::log;
constexpr std::string_view kTimingLog = "molvex::present";

// after-paint reads and clears this stamp, so a paint it never saw begin is not timed.
void on_before_paint(GdkFrameClock*, gpointer data) {
  static_cast<ImplPtr*>(data)->get()->paint_start = std::chrono::steady_clock::now();
}

void on_after_paint(GdkFrameClock*, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  // Only paints that put a picture up count: after a picture painted at once, the frame clock
  // still runs the paint it was asked for, with nothing left to draw.
  if (impl.paint_start && !impl.presented.empty()) {
    impl.timing.painted(*impl.paint_start, std::chrono::steady_clock::now());
  }
  // Cleared on every paint, timed or not, so a stale start cannot stretch the next paint.
  impl.paint_start.reset();
  flush_presented(impl);
  log_timing(impl);
}

}  // namespace

// Every picture queued so far gets the same `now` as its painted time. Each one raises `handlers`
// and `not_shown` by one and then reaches its `times_out` and callback.
void flush_presented(PictureView::Impl& impl) {
  const auto now = std::chrono::steady_clock::now();
  while (!impl.presented.empty()) {
    // Popped before its callback runs, so the queue no longer holds it while `fn` runs.
    PictureView::Impl::Drawn d = std::move(impl.presented.front());
    impl.presented.pop_front();
    impl.handlers.fetch_add(1);
    impl.not_shown.fetch_add(1);
    d.times.painted = now;
    impl.timing.presented(d.times);
    // A zero `ready` means no decode time is known; the one-time breakdown waits for a picture
    // that has one.
    if (!impl.first_logged && d.times.ready != TimePoint{}) {
      impl.first_logged = true;
      auto ms = [](TimePoint a, TimePoint b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
      const PresentedTimes& t = d.times;
      log::debug(kViewLog, "[native] 第一帧呈现 ms：解码→开始交出 {:.1f}，交出本身 {:.1f}，→主线程 {:.1f}，→绘制 {:.1f}，"
                 "绘制 {:.1f}，→画完 {:.1f}",
                 ms(t.ready, t.submit_start), ms(t.submit_start, t.submitted), ms(t.submitted, t.dispatched),
                 ms(t.dispatched, t.render_start), ms(t.render_start, t.render_end), ms(t.render_end, t.painted));
    }
    if (d.times_out) *d.times_out = d.times;
    if (d.fn) d.fn(now, true);
  }
}

void log_timing(PictureView::Impl& impl) {
  // take_due gives nothing until a summary is due, so most paints log nothing.
  auto s = impl.timing.take_due(std::chrono::steady_clock::now());
  if (!s) return;
  auto f = [](const StageFigures& x) { return fmt::format("{:.1f}/{:.1f}", x.median_ms, x.p95_ms); };
  log::debug(kTimingLog,
             "[native] 呈现 {:.1f}s：交出 {} 帧（被替换 {}），上屏 {}，重绘 {} 次；中位/p95 ms：交出→主线程 {}，→绘制 {}，"
             "绘制 {}，→画完 {}，整次重绘 {}，解码→交出 {}，交出本身 {}",
             s->seconds, s->submitted, s->replaced, s->presented, s->paints, f(s->dispatch), f(s->schedule),
             f(s->draw), f(s->finish), f(s->paint), f(s->reach), f(s->convert));
}

void watch_frame_clock(const ImplPtr& impl) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(impl->area);
  // The same clock is already watched; returning keeps repeated calls from stacking handlers.
  if (clock == impl->clock) return;
  unwatch_frame_clock(*impl);
  impl->clock = clock;
  if (clock) {
    // Each connection owns its own ImplPtr copy, and GLib runs this release when that handler is
    // disconnected.
    auto release = [](gpointer data, GClosure*) { delete static_cast<ImplPtr*>(data); };
    impl->after_paint_id = g_signal_connect_data(clock, "after-paint", G_CALLBACK(on_after_paint), new ImplPtr(impl),
                                                 release, GConnectFlags(0));
    impl->before_paint_id = g_signal_connect_data(clock, "before-paint", G_CALLBACK(on_before_paint),
                                                  new ImplPtr(impl), release, GConnectFlags(0));
  }
}

// An id of zero means not connected. The clock is cleared so the next watch connects again.
void unwatch_frame_clock(PictureView::Impl& impl) {
  if (impl.clock && impl.after_paint_id) g_signal_handler_disconnect(impl.clock, impl.after_paint_id);
  if (impl.clock && impl.before_paint_id) g_signal_handler_disconnect(impl.clock, impl.before_paint_id);
  impl.clock = nullptr;
  impl.after_paint_id = impl.before_paint_id = 0;
}

}  // namespace molvex_platform::glview
