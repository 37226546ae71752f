#include "platform/glview/present_timing.hpp"

#include <algorithm>
#include <cmath>

namespace molvex_platform::glview {
namespace {

double ms(TimePoint from, TimePoint to) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(to - from).count());
}

// Nearest rank; sorts the values.
StageFigures figures(std::vector<double>& v) {
  StageFigures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto rank = [&](double p) {
    const auto r = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(r, 1, v.size()) - 1];
  };
  f.median_ms = rank(50);
  f.p95_ms = rank(95);
  v.clear();
  return f;
}

}  // namespace

void PresentTiming::submitted(bool replaced_one, TimePoint at) {
  std::lock_guard lock(mutex_);
  if (!since_) since_ = at;
  ++submitted_;
  if (replaced_one) ++replaced_;
}

void PresentTiming::presented(const PresentedTimes& t) {
  std::lock_guard lock(mutex_);
  if (!since_) since_ = t.submitted;
  dispatch_.push_back(ms(t.submitted, t.dispatched));
  schedule_.push_back(ms(t.dispatched, t.render_start));
  draw_.push_back(ms(t.render_start, t.render_end));
  finish_.push_back(ms(t.render_end, t.painted));
  if (t.ready != TimePoint{}) reach_.push_back(ms(t.ready, t.submit_start));
  if (t.submit_start != TimePoint{}) convert_.push_back(ms(t.submit_start, t.submitted));
}

void PresentTiming::painted(TimePoint start, TimePoint end) {
  std::lock_guard lock(mutex_);
  if (!since_) since_ = start;
  ++paints_;
  paint_.push_back(ms(start, end));
}

std::optional<PresentTimingSummary> PresentTiming::take_due(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!since_ || now - *since_ < period_) return std::nullopt;
  PresentTimingSummary s;
  s.seconds = ms(*since_, now) / 1000.0;
  s.submitted = submitted_;
  s.replaced = replaced_;
  s.presented = draw_.size();
  s.paints = paints_;
  s.dispatch = figures(dispatch_);
  s.schedule = figures(schedule_);
  s.draw = figures(draw_);
  s.finish = figures(finish_);
  s.paint = figures(paint_);
  s.reach = figures(reach_);
  s.convert = figures(convert_);
  submitted_ = replaced_ = paints_ = 0;
  since_.reset();
  return s;
}

}  // namespace molvex_platform::glview
