#pragma once
// The picture sizes a session reports to its log and its page. The first change goes out at once;
// changes coming faster than one per kSizeReportSpacing are held and coalesced, the newest going out
// once the spacing has passed, with the number of changes it stands for. A host that alternates
// sizes on every frame would otherwise write a log line and a page event per frame.
#include <chrono>
#include <cstdint>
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

}  // namespace molvex_viewer
