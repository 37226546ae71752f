#include "viewer/session/size_reports.hpp"

namespace molvex_viewer {

std::optional<SizeReports::Report> SizeReports::changed(VideoSize size, Clock::time_point now) {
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

}  // namespace molvex_viewer
