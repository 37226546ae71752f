/*
 * Shared hand-over steps for both presenters. fail keeps the first error and drops the waiting
 * picture. take_pending moves the waiting picture and its instants out under `mutex`, then reports
 * earlier draws. make_current queues the report and keeps the picture for redraws.
 */
#include "view_core.hpp"

#include <algorithm>
#include <utility>

#include "frame_clock.hpp"

namespace molvex_platform::glview {

void PictureView::Impl::fail(std::string text) {
  std::lock_guard lock(mutex);
  // Only the first error is kept, so later failures never overwrite the cause first reported.
  if (error.empty()) error = std::move(text);
  pending.reset();
  clear_pending_locked();
}

Taken take_pending(PictureView::Impl& impl) {
  Taken t;
  t.times.render_start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(impl.mutex);
    t.next = std::move(impl.pending);
    impl.pending.reset();
    // Runs with `mutex` still held, so the presenter's state matches `next`, which may be empty.
    impl.take_locked(t.next);
    t.times.submitted = impl.pending_submitted;
    t.times.ready = impl.pending_ready;
    t.times.submit_start = impl.pending_submit_start;
    t.times.dispatched = impl.pending_dispatched;
  }
  // A picture drawn earlier whose after-paint never came (the window was not painted) is reported
  // now rather than never.
  flush_presented(impl);
  return t;
}

void make_current(PictureView::Impl& impl, Taken& t) {
  t.times.render_end = std::chrono::steady_clock::now();
  impl.presented.push_back({std::move(t.next->on_presented), t.times, std::move(t.next->times_out)});
  // A moved-from std::function need not be empty, so it is cleared to keep redraws of the current
  // picture from reporting again.
  t.next->on_presented = nullptr;
  impl.current = std::move(t.next);
}

gulong connect_view(GtkWidget* widget, const char* signal, GCallback cb, const ImplPtr& impl) {
  // Each connection owns its own ImplPtr copy, deleted when GLib destroys the closure.
  return g_signal_connect_data(widget, signal, cb, new ImplPtr(impl),
                               [](gpointer data, GClosure*) { delete static_cast<ImplPtr*>(data); }, GConnectFlags(0));
}

cairo_rectangle_int_t unite(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  // Bounding box of both rectangles, e.g. {0,0,2,2} and {5,5,1,1} give {0,0,6,6}.
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace molvex_platform::glview
