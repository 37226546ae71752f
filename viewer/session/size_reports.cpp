/*
 * Coalesces picture-size changes so that at most one report goes out per kSizeReportSpacing, and
 * lets threads leave only the newest size pending for the loop.
 */
#include "viewer/session/size_reports.hpp"

#include <utility>

namespace molvex_viewer {

std::optional<SizeReports::Report> SizeReports::changed(VideoSize size, Clock::time_point now) {
  // A size still held was never reported, so it is counted: changes at 0, 100 and 200 ms report at
  // 0, then at 250 with coalesced 1.
  if (held_) ++coalesced_;
  held_ = size;
  return due(now);
}

std::optional<SizeReports::Report> SizeReports::due(Clock::time_point now) {
  if (!held_ || (last_report_ && now - *last_report_ < kSizeReportSpacing)) return std::nullopt;
  Report r{*held_, coalesced_};
  held_.reset();
  coalesced_ = 0;
  last_report_ = now;
  return r;
}

bool PendingSize::offer(VideoSize size) {
  std::lock_guard lock(mutex_);
  const bool was_empty = !size_;
  size_ = size;
  return was_empty;
}

std::optional<VideoSize> PendingSize::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(size_, std::nullopt);
}

}  // namespace molvex_viewer
