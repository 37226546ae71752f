#pragma once
// The cursor worker of a host session ("molvex-cursor"): the captured picture has no pointer, so
// this thread reads where the pointer is and what it looks like, at most once a poll interval and
// only after the server said the pointer moved or the cursor changed (besides a slow look now and
// then), and posts a sample whenever that changed; the session turns samples into "cur" messages
// (cursor_messages.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/named_thread.hpp"
#include "media/cursor_shape.hpp"
#include "media/display_info.hpp"
#include "platform/cursor/cursor.hpp"

namespace molvex_host {

// The pointer relative to the shared display: fractions from its top-left corner, which mean
// something only while `inside` is true.
struct CursorReading {
  bool inside = false;
  double x = 0;
  double y = 0;
  molvex_media::CursorShape shape;
};

struct PointerPoint {
  double x = 0, y = 0;  // global display points
};

// What the thread reads; built on the thread itself (X connections belong to one thread).
struct CursorProbe {
  std::function<std::optional<PointerPoint>()> pointer;  // none: cannot be read
  std::function<molvex_media::CursorShape()> shape;      // none: no answer this time; may throw
  // Blocks until the pointer may have moved or the cursor changed (what did), at most the time
  // given or until the stop (none). Left empty, the worker polls at its pace all the time.
  std::function<std::optional<molvex_platform::cursor::CursorActivity>(std::chrono::milliseconds, std::stop_token)>
      wait;
};
using CursorProbeFactory = std::function<CursorProbe()>;

// The desktop's probe: the pointer through the X server, the shape through XFixes.
CursorProbe make_desktop_cursor_probe();

// The polling decision, apart from the thread so that it can be tested step by step.
class CursorPoller {
 public:
  // One poll; a sample when it should be reported. The shape is read every third poll, and on
  // this one when it is known to have changed.
  std::optional<CursorReading> poll(const molvex_media::DisplayInfo& display, CursorProbe& probe,
                                    bool shape_changed = false);
  bool shape_sync_off() const { return shape_sync_off_; }

 private:
  std::uint64_t polls_ = 0;
  std::optional<CursorReading> last_;
  molvex_media::CursorShape cached_shape_;
  bool shape_sync_off_ = false;
};

using CursorPost = std::function<void(CursorReading)>;

class CursorWorker {
 public:
  CursorWorker(const molvex_media::DisplayInfo& display, CursorPost post, CursorProbeFactory make_probe = {});
  ~CursorWorker();  // stops and joins
  CursorWorker(const CursorWorker&) = delete;
  CursorWorker& operator=(const CursorWorker&) = delete;

  // The display the thread measures against from its next poll on.
  void store_current_display(const molvex_media::DisplayInfo& display);
  void stop();

 private:
  struct Slot {
    std::mutex mutex;
    molvex_media::DisplayInfo display;
  };
  std::shared_ptr<Slot> slot_;
  molvex_core::NamedThread thread_;
};

// Spawns the worker for the display being captured.
std::unique_ptr<CursorWorker> start_cursor_worker(const molvex_media::DisplayInfo& display, CursorPost post,
                                                  CursorProbeFactory make_probe = {});

}  // namespace molvex_host
