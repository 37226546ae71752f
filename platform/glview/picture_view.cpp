#include "platform/glview/picture_view.hpp"

#include <utility>

#include <gtk/gtk.h>

#include "impl/frame_clock.hpp"
#include "impl/view_core.hpp"

namespace molvex_platform::glview {
namespace {

// The hand-over of a picture runs with GTK's own repaints, below input and below WebKit's dispatch
// of the page's messages (G_PRIORITY_HIGH_IDLE). Where painting takes as long as pictures come (a
// busy core, software painting) a picture is always waiting: above that dispatch it held every
// message of the page back for as long as the stream went on.
constexpr int kPresentPriority = GDK_PRIORITY_REDRAW;

}  // namespace

bool run_on_main_thread(std::function<void()> fn) {
  if (!fn) return false;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

PictureView::PictureView(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PictureView::~PictureView() = default;

void PictureView::prepare(int picture_w, int picture_h, const PictureDraw& where, const std::function<bool()>& give_way) {
  impl_->prepare(picture_w, picture_h, where, give_way);
}

bool PictureView::acquire() {
  // A picture still waiting for the main thread is replaced by the next submit rather than waited
  // for, so there is always room; only the count is kept.
  impl_->waits.fetch_add(1);
  return true;
}

std::optional<std::string> PictureView::submit(PictureDraw draw) {
  const auto submit_start = std::chrono::steady_clock::now();
  // Held until the picture waits for the main thread, so pictures wait in the order the presenter
  // worked on them in, which their differences are counted against.
  std::unique_lock convert_lock(impl_->convert_mutex);
  impl_->work_on(draw);
  const auto now = std::chrono::steady_clock::now();
  std::optional<PictureDraw> replaced;
  bool post = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->error.empty()) {
      impl_->drop_work();
      return impl_->error;
    }
    if (impl_->pending) {
      replaced = std::move(impl_->pending);
      if (replaced->frame && draw.frame && replaced->frame->keep && replaced->frame->keep == draw.frame->keep) {
        // A redraw of the same picture: the picture still reaches the screen, so its report must too.
        draw.on_presented = [first = std::move(replaced->on_presented),
                             then = std::move(draw.on_presented)](std::chrono::steady_clock::time_point at, bool est) {
          if (first) first(at, est);
          if (then) then(at, est);
        };
        replaced->on_dropped = nullptr;
      }
    } else {
      post = true;  // the main thread has taken the last picture: ask for another render
      impl_->dispatched = false;
    }
    impl_->hand_over_locked(draw);
    impl_->pending = std::move(draw);
    impl_->pending_submitted = now;
    impl_->pending_submit_start = submit_start;
    impl_->pending_ready = impl_->pending->ready;
    if (impl_->dispatched) impl_->pending_dispatched = now;
  }
  impl_->drop_work();  // the replaced picture's image goes here, not on the main thread
  convert_lock.unlock();
  impl_->timing.submitted(replaced.has_value(), now);
  if (replaced && replaced->on_dropped) replaced->on_dropped();
  replaced.reset();  // releases the replaced picture's planes here, not on the main thread
  if (!post) return std::nullopt;
  // Always queued, also when called on the main thread: the hand-over runs after the caller's
  // submits, so the newest of them is the one painted.
  g_idle_add_full(
      kPresentPriority,
      [](gpointer data) -> gboolean {
        const ImplPtr& impl = *static_cast<ImplPtr*>(data);
        {
          std::lock_guard lock(impl->mutex);
          impl->pending_dispatched = std::chrono::steady_clock::now();
          impl->dispatched = true;
        }
        if (impl->area) {
          watch_frame_clock(impl);
          impl->request_paint();
        }
        return G_SOURCE_REMOVE;
      },
      new ImplPtr(impl_), [](gpointer data) { delete static_cast<ImplPtr*>(data); });
  return std::nullopt;
}

nlohmann::ordered_json PictureView::stats_json() const {
  // acquire never waits nor fails (a waiting picture is replaced), so there are no wait times or
  // timeouts to report.
  nlohmann::ordered_json j;
  j["waits"] = impl_->waits.load();
  j["handlers"] = impl_->handlers.load();
  j["notShown"] = impl_->not_shown.load();
  return j;
}

std::chrono::nanoseconds PictureView::refresh_interval() const { return std::chrono::nanoseconds(impl_->refresh_ns.load()); }

std::uint64_t PictureView::frames_drawn() const { return impl_->drawn.load(); }

}  // namespace molvex_platform::glview
