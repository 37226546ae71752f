#pragma once
// The picture sizes a session reports to its log and its page. The first change goes out at once;
// changes coming faster than one per kSizeReportSpacing are held and coalesced, the newest going out
// once the spacing has passed, with the number of changes it stands for. A host that alternates
// sizes on every frame would otherwise write a log line and a page event per frame.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "viewer/video_event.hpp"

namespace molvex_viewer {

inline constexpr std::chrono::milliseconds kSizeReportSpacing{250};

class SizeReports {
 public:
  using Clock = std::chrono::steady_clock;
  struct Report {
    VideoSize size;
    std::uint64_t coalesced = 0;  // earlier changes since the last report that went unreported
  };

  // A new size: the report to make now, or nothing while it is held.
  std::optional<Report> changed(VideoSize size, Clock::time_point now);
  // The held size once the spacing has passed (asked on later events and the session's tick).
  std::optional<Report> due(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_report_;
  std::optional<VideoSize> held_;
  std::uint64_t coalesced_ = 0;
};

// The newest picture size the video thread reported that the session's loop has not taken yet.
// Only a size offered while none is pending needs an event in the session's queue; the ones after
// it replace it, so a host changing sizes on every frame adds one event, not one per frame.
class PendingSize {
 public:
  // Keeps `size` as the newest; true when none was pending.
  bool offer(VideoSize size);
  std::optional<VideoSize> take();

 private:
  std::mutex mutex_;
  std::optional<VideoSize> size_;
};

}  // namespace molvex_viewer
