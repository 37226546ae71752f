/*
 * Runs one thread per host session that watches the local pointer and cursor image and posts a
 * reading whenever either changed. The thread builds its probe itself, then loops: it copies the
 * display from the mutex-guarded Slot that store_current_display writes, lets CursorPoller decide
 * whether the reading differs from the last one reported, and posts it. Between polls it sleeps a
 * fixed interval, or blocks in the probe's wait when the server can report activity. stop()
 * requests the stop, which also wakes both kinds of wait, and then joins the thread.
 */
#include "host/cursor/cursor_worker.hpp"

#include <chrono>
#include <condition_variable>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "platform/cursor/cursor.hpp"
#include "platform/injector/event_poster.hpp"

namespace molvex_host {
namespace {

constexpr std::string_view kCursorWorkerLog = "molvex_host::cursor";
constexpr auto kPollInterval = std::chrono::milliseconds(16);
// With a probe that says when the pointer moves, a still pointer is looked at this often anyway: a
// program's warp and a switch of the display are not reported.
constexpr auto kStillLook = std::chrono::milliseconds(250);

bool same_shape(const molvex_media::CursorShape& a, const molvex_media::CursorShape& b) { return a == b; }

}  // namespace

CursorProbe make_desktop_cursor_probe() {
  std::shared_ptr<molvex_platform::injector::EventPoster> poster = molvex_platform::injector::open_event_poster();
  std::shared_ptr<molvex_platform::cursor::CursorSource> source = molvex_platform::cursor::make_x11_cursor_source();
  auto table = std::make_shared<molvex_media::StandardCursorTable>();
  CursorProbe probe;
  probe.pointer = [poster]() -> std::optional<PointerPoint> {
    auto p = poster->pointer_location();
    if (!p) return std::nullopt;
    return PointerPoint{p->x, p->y};
  };
  probe.shape = [source, table]() { return molvex_media::cursor_snapshot(*table, *source); };
  // Without a watch, probe.wait stays empty and the loop falls back to polling at the fixed pace.
  if (std::shared_ptr<molvex_platform::cursor::CursorWatch> watch = molvex_platform::cursor::make_x11_cursor_watch()) {
    probe.wait = [watch](std::chrono::milliseconds timeout, std::stop_token stop) {
      return watch->wait(timeout, std::move(stop));
    };
  }
  return probe;
}

// The pointer is turned into fractions of the display. For example, x=1500 on a display at x=1280
// that is 1280 wide gives (1500-1280)/1280 = 0.171875. A zero-sized display never counts as
// inside.
std::optional<CursorReading> CursorPoller::poll(const molvex_media::DisplayInfo& display, CursorProbe& probe,
                                                bool shape_changed) {
  ++polls_;
  CursorReading now;
  if (auto p = probe.pointer ? probe.pointer() : std::nullopt) {
    if (display.width > 0 && display.height > 0 && p->x >= display.x && p->x < display.x + display.width &&
        p->y >= display.y && p->y < display.y + display.height) {
      now.inside = true;
      now.x = (p->x - display.x) / display.width;
      now.y = (p->y - display.y) / display.height;
    }
  }
  // The shape costs an image hash: every third poll, and on any poll while none is known.
  if (!shape_sync_off_ && probe.shape && ((polls_ - 1) % 3 == 0 || !cached_shape_ || shape_changed)) {
    try {
      // A reply that tests false keeps the previous cached shape.
      if (auto shape = probe.shape()) cached_shape_ = std::move(shape);
    } catch (...) {
      auto caught = std::current_exception();
      molvex_core::log::warn(kCursorWorkerLog, "[cursor] 取光标形状失败（异常）{}，本会话不再同步形状",
                             molvex_core::panic_message(caught));
      // From here on, this poller never reads the shape again. Samples keep carrying the last
      // cached shape.
      shape_sync_off_ = true;
    }
  }
  now.shape = cached_shape_;

  bool report;
  // While the pointer was last reported outside, further outside readings stay quiet unless the
  // shape changed. Re-entering is always reported, and so is any change while it is inside.
  if (!last_) {
    report = true;
  } else if (last_->inside) {
    report = !(now.inside && now.x == last_->x && now.y == last_->y && same_shape(now.shape, last_->shape));
  } else {
    report = now.inside || !same_shape(now.shape, last_->shape);
  }
  if (!report) return std::nullopt;
  last_ = now;
  return now;
}

CursorWorker::CursorWorker(const molvex_media::DisplayInfo& display, CursorPost post, CursorProbeFactory make_probe)
    : slot_(std::make_shared<Slot>()) {
  slot_->display = display;
  // With no factory given, the thread uses the desktop probe.
  if (!make_probe) make_probe = make_desktop_cursor_probe;
  thread_ = molvex_core::NamedThread(
      "molvex-cursor", [slot = slot_, post = std::move(post), make_probe = std::move(make_probe)](std::stop_token stop) {
        auto panic = molvex_core::guarded("光标线程", [&] {
          // The probe opens X connections, so a stop that came before the thread ran skips that
          // work.
          if (stop.stop_requested()) return;
          CursorProbe probe = make_probe();
          CursorPoller poller;
          std::mutex sleep_mutex;
          std::condition_variable_any sleeper;
          auto pause = [&](std::chrono::steady_clock::duration d) {
            std::unique_lock lock(sleep_mutex);
            // The predicate is always false, so this returns only on timeout or stop. A zero or
            // negative duration returns at once.
            sleeper.wait_for(lock, stop, d, [] { return false; });
          };
          bool shape_changed = false;
          while (!stop.stop_requested()) {
            molvex_media::DisplayInfo display;
            {
              std::lock_guard lock(slot->mutex);
              display = slot->display;
            }
            const auto polled = std::chrono::steady_clock::now();
            if (auto sample = poller.poll(display, probe, shape_changed)) post(std::move(*sample));
            if (!probe.wait) {
              pause(kPollInterval);
              continue;
            }
            // A moving pointer is read at the poll pace, a still one only now and then.
            auto stirred = probe.wait(kStillLook, stop);
            // A timeout with no activity gives nullopt. The loop then polls again at once, so a
            // still pointer is checked about every 250 ms.
            shape_changed = stirred && stirred->shape;
            // This keeps at least one poll interval between polls, measured from the start of the
            // last poll.
            if (stirred) pause(polled + kPollInterval - std::chrono::steady_clock::now());
          }
        });
        // After a panic the thread ends, and no further samples are posted for this worker.
        if (panic) {
          molvex_core::log::error(kCursorWorkerLog, "[host] {}", *panic);
          molvex_core::log::warn(kCursorWorkerLog, "[host] 光标同步已停止（本会话控制端看不到被控端光标的变化）");
        }
      });
}

CursorWorker::~CursorWorker() { stop(); }

void CursorWorker::store_current_display(const molvex_media::DisplayInfo& display) {
  std::lock_guard lock(slot_->mutex);
  slot_->display = display;
}

void CursorWorker::stop() {
  // The stop token also ends a pending pause or probe wait, so the join does not sit out a full
  // timeout.
  thread_.request_stop();
  (void)thread_.join();
}

std::unique_ptr<CursorWorker> start_cursor_worker(const molvex_media::DisplayInfo& display, CursorPost post,
                                                  CursorProbeFactory make_probe) {
  return std::make_unique<CursorWorker>(display, std::move(post), std::move(make_probe));
}

}  // namespace molvex_host
