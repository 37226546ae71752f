#include "platform/webrtc/sctp/impl/bulk_window.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::impl {

void BulkWindow::update(Clock::time_point now, std::uint64_t handed, std::uint64_t held, std::optional<Ms> srtt) {
  // SCTP counts what it holds in its own way; what it has let go of never shrinks.
  delivered_ = std::max(delivered_, handed > held ? handed - held : 0);
  if (srtt && srtt->count() > 0) {
    srtt_ = srtt;
    if (!min_rtt_ || *srtt <= *min_rtt_ || now - min_rtt_at_ > kRttWindow) {
      min_rtt_ = srtt;
      min_rtt_at_ = now;
    }
  }
  if (!mark_) {
    mark_ = Mark{now, delivered_};
    return;
  }
  const Ms interval = std::max(kMinInterval, 2 * min_rtt_.value_or(kMinInterval));
  if (now - mark_->at < interval) return;
  const Mark from = previous_mark_.value_or(*mark_);
  previous_mark_ = mark_;
  mark_ = Mark{now, delivered_};
  const double seconds = std::chrono::duration<double>(now - from.at).count();
  add_rate(now, static_cast<double>(delivered_ - from.delivered) / seconds);
  recompute();
}

void BulkWindow::add_rate(Clock::time_point now, double bytes_per_s) {
  // A round trip far above the least one: the bottleneck's queue grows, the path carries less than
  // the older samples say.
  const bool narrowed = srtt_ && min_rtt_ && *srtt_ > *min_rtt_ + 3 * kQueue;
  if (narrowed) rates_.clear();
  while (!rates_.empty() && now - rates_.front().at > kRateWindow) rates_.pop_front();
  // Kept falling from the front: a new sample removes the smaller ones before it.
  while (!rates_.empty() && rates_.back().bytes_per_s <= bytes_per_s) rates_.pop_back();
  rates_.push_back({now, bytes_per_s});
}

std::optional<double> BulkWindow::rate_bytes_per_s() const {
  if (rates_.empty()) return std::nullopt;
  return rates_.front().bytes_per_s;
}

void BulkWindow::recompute() {
  const double rate = rates_.empty() ? 0 : rates_.front().bytes_per_s;
  const double span = std::chrono::duration<double>(min_rtt_.value_or(Ms{0}) + kQueue).count();
  const double bytes = std::clamp(rate * span, static_cast<double>(kMinBytes), static_cast<double>(kMaxBytes));
  window_ = static_cast<std::size_t>(bytes);
}

}  // namespace molvex_platform::webrtc::impl
