#include "host/rate_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace molvex_host {

namespace {
constexpr std::int64_t kBaseSeconds = 10;            // the least delay of this long is the path's own
// Arrivals the delivery rate and the standing queue are taken over: the least delay in it is the
// queue that stood all along. A receiver whose own thread was held up for a moment (a busy
// machine) gives one late batch, not 300 ms of them; a queue the sender keeps full gives them all.
constexpr std::int64_t kArrivalWindowUs = 300'000;
constexpr std::int64_t kLossWindowUs = 1'000'000;
constexpr std::int64_t kDecreaseGapUs = 200'000;     // a loss cut shows in the feedback before the next one
constexpr double kStartupGrowthPerSecond = 4.0;      // 15 % every 100 ms
constexpr double kRecoveryGrowthPerSecond = 1.25;    // back to where the last queue formed
constexpr double kCarefulGrowthPerSecond = 1.04;     // around it
constexpr double kProbeGrowthPerSecond = 1.15;       // well above it: the path may have widened
constexpr double kAppLimited = 0.5;                  // used less than this share: nothing learnt
constexpr int kCutsBeforeRebase = 4;                 // 0.85^4: about half the rate
constexpr double kBunched = 1.3;
constexpr double kDelayFloorShare = 0.5;
}  // namespace

RateController::RateController(std::uint32_t start_bps, std::uint32_t min_bps, std::uint32_t max_bps)
    : estimate_(start_bps), min_bps_(min_bps), max_bps_(std::max(min_bps, max_bps)) {
  estimate_ = std::clamp(estimate_, min_bps_, max_bps_);
}

void RateController::set_bounds(std::uint32_t min_bps, std::uint32_t max_bps) {
  // A lower ceiling stops the growth but keeps what was learnt of the path.
  min_bps_ = min_bps;
  max_bps_ = std::max(min_bps, max_bps);
  estimate_ = std::max(estimate_, min_bps_);
}

void RateController::set_estimate(std::uint32_t bps, std::int64_t now_us) {
  const double next = std::clamp(double(bps), min_bps_, max_bps_);
  if (next < estimate_) last_decrease_us_ = now_us;
  estimate_ = next;
  starting_ = false;
}

void RateController::note_base(std::int64_t owd_us, std::int64_t now_us) {
  const std::int64_t second = now_us / 1'000'000;
  if (base_.empty() || base_.back().second != second) {
    base_.push_back({second, owd_us});
  } else {
    base_.back().owd_us = std::min(base_.back().owd_us, owd_us);
  }
  while (!base_.empty() && base_.front().second <= second - kBaseSeconds) base_.pop_front();
}

std::int64_t RateController::base_owd() const {
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (const auto& b : base_) least = std::min(least, b.owd_us);
  return least;
}

std::optional<double> RateController::delivered_bps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = arrivals_.back().arrival_us - arrivals_.front().arrival_us;
  if (span < 50'000) return std::nullopt;
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < arrivals_.size(); ++i) bytes += arrivals_[i].bytes;
  return double(bytes) * 8.0 * 1e6 / double(span);
}

bool RateController::wants_probe() const {
  if (estimate_ >= max_bps_ || queue_ms_.value_or(0) >= kHoldMs) return false;
  return starting_ || (last_overuse_bps_ && estimate_ < 0.95 * *last_overuse_bps_);
}

std::optional<double> RateController::sent_bps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  std::int64_t first = arrivals_.front().send_us, last = first;
  std::size_t bytes = 0;
  for (const auto& a : arrivals_) {
    first = std::min(first, a.send_us);
    last = std::max(last, a.send_us);
    bytes += a.bytes;
  }
  if (last - first < 50'000) return std::nullopt;
  return double(bytes - arrivals_.front().bytes) * 8.0 * 1e6 / double(last - first);
}

// The share of the packets reported in records sent from `send_us` on that `part` counts.
template <class Records, class Part>
static double share_of(const Records& records, std::int64_t send_us, Part part) {
  std::uint64_t reported = 0, counted = 0;
  for (const auto& l : records) {
    if (l.first_send_us < send_us) continue;
    reported += l.reported;
    counted += part(l);
  }
  return reported ? double(counted) / double(reported) : 0.0;
}

double RateController::loss() const {
  return share_of(losses_, std::numeric_limits<std::int64_t>::min(), [](const auto& l) { return l.lost; });
}

double RateController::loss_since(std::int64_t send_us) const {
  return share_of(losses_, send_us, [](const auto& l) { return l.lost; });
}

double RateController::random_loss() const {
  return share_of(losses_, std::numeric_limits<std::int64_t>::min(), [](const auto& l) { return l.random; });
}

void RateController::grow(double seconds) {
  const auto sent = sent_bps();
  if (sent && *sent < kAppLimited * estimate_) return;
  double per_second = kStartupGrowthPerSecond;
  if (!starting_ && last_overuse_bps_) {
    if (estimate_ < 0.9 * *last_overuse_bps_) {
      per_second = kRecoveryGrowthPerSecond;
    } else if (estimate_ < 1.3 * *last_overuse_bps_) {
      per_second = kCarefulGrowthPerSecond;
    } else {
      per_second = kProbeGrowthPerSecond;
    }
  } else if (!starting_) {
    per_second = kProbeGrowthPerSecond;
  }
  if (estimate_ < max_bps_) estimate_ = std::clamp(estimate_ * std::pow(per_second, seconds), min_bps_, max_bps_);
}

void RateController::on_feedback(std::span<const PacketResult> results, std::int64_t now_us) {
  if (results.empty()) return;
  const double seconds =
      last_feedback_us_ ? std::clamp(double(now_us - *last_feedback_us_) / 1e6, 0.0, 0.5) : 0.1;
  last_feedback_us_ = now_us;

  bool arrived = false;
  LossRecord record{now_us, 0, 0, 0, results.front().send_us};
  for (const auto& r : results) {
    ++record.reported;
    record.first_send_us = std::min(record.first_send_us, r.send_us);
    if (!r.arrival_us) {
      ++record.lost;
      continue;
    }
    arrived = true;
    const std::int64_t owd = *r.arrival_us - r.send_us;
    note_base(owd, now_us);
    if (!arrivals_.empty() && *r.arrival_us < arrivals_.back().arrival_us) continue;  // reordered
    arrivals_.push_back({*r.arrival_us, r.wire_bytes, owd, r.send_us});
  }
  while (arrivals_.size() > 2 && arrivals_.back().arrival_us - arrivals_.front().arrival_us > kArrivalWindowUs) {
    arrivals_.pop_front();
  }
  if (arrived && !arrivals_.empty()) {
    std::int64_t least = arrivals_.front().owd_us;
    for (const auto& a : arrivals_) least = std::min(least, a.owd_us);
    previous_queue_ms_ = queue_ms_;
    queue_ms_ = double(least - base_owd()) / 1000.0;
  }
  // Loss while no queue stood, now or just before, is the path's own, not ours: a queue that drops
  // is full (the goal keeps ours far below kOveruseMs), and the receiver's own scheduling may add
  // a few milliseconds to what it reports.
  const bool no_queue = queue_ms_.value_or(0) < kOveruseMs && previous_queue_ms_.value_or(0) < kOveruseMs;
  if (no_queue) record.random = record.lost;
  losses_.push_back(record);
  while (!losses_.empty() && losses_.front().at_us <= now_us - kLossWindowUs) losses_.pop_front();

  const double q = queue_ms_.value_or(0);
  const bool draining = previous_queue_ms_ && q < *previous_queue_ms_ - 2.0;
  const bool may_cut = !last_decrease_us_ || now_us - *last_decrease_us_ >= kDecreaseGapUs;
  const double all_loss = loss(), queued_loss = all_loss - random_loss();
  // Loss of packets sent before the last cut was answered by it: only what was sent since may cut
  // again, or a second's loss from a path that narrowed would cut five times for one narrowing.
  const double loss_after_cut = last_decrease_us_ ? loss_since(*last_decrease_us_) : all_loss;
  const auto delivered = delivered_bps();
  // What arrived says what the path carries only while the sender sent most of the estimate: a
  // still screen's trickle would take the estimate down to nothing.
  const auto sent = sent_bps();
  const bool measured = delivered && sent && *sent >= kAppLimited * estimate_;
  // Arrivals packed closer than they were sent: the receiver was held up and caught up at once,
  // which no queue on a path does (it delivers at most at its rate).
  const bool bunched = delivered && sent && *delivered > kBunched * *sent;
  // A queue cuts again only once every packet it is measured on left after the last cut: the cut
  // had its chance to drain it.
  bool fresh = true;
  if (last_decrease_us_) {
    for (const auto& a : arrivals_) fresh = fresh && a.send_us >= *last_decrease_us_;
  }
  if (measured) {
    const std::int64_t second = now_us / 1'000'000;
    if (proven_.empty() || proven_.back().second != second) {
      proven_.push_back({second, *delivered});
    } else {
      proven_.back().bps = std::max(proven_.back().bps, *delivered);
    }
    while (!proven_.empty() && proven_.front().second <= second - kBaseSeconds) proven_.pop_front();
  }
  // A delay with nothing lost may be the receiver's own (a machine too busy to read its socket),
  // which sending less does not shorten: such cuts stop at half of what the path proved it
  // delivers; a queue on the path that overflows loses packets, and loss cuts on.
  double floor = 0;
  if (all_loss < 0.01) {
    for (const auto& p : proven_) floor = std::max(floor, kDelayFloorShare * p.bps);
  }
  auto cut = [&](double basis) {
    last_overuse_bps_ = basis;
    estimate_ = std::clamp(std::max(kDecrease * basis, std::min(floor, estimate_)), min_bps_, max_bps_);
    // A queue while the sender sent little is not its own: the fast start goes on once it is gone.
    if (measured) starting_ = false;
    last_decrease_us_ = now_us;
  };
  if (q < kHoldMs) cuts_without_relief_ = 0;
  if (q > kOveruseMs && !draining && !bunched) {
    if (fresh) {
      cut(measured && *delivered < estimate_ ? *delivered : estimate_);
      // Without loss: a queue that stays full whatever we send (another flow filling it) drops
      // packets, and is still answered by sending less.
      if (++cuts_without_relief_ >= kCutsBeforeRebase && all_loss < 0.01) {
        base_.clear();  // the next feedback's least delay is the base
        queue_ms_.reset();
        previous_queue_ms_.reset();
        cuts_without_relief_ = 0;
      }
    }
  } else if ((queued_loss > 0.1 || all_loss > 0.2) && loss_after_cut > 0.1) {
    if (may_cut) {
      last_overuse_bps_ = estimate_;
      estimate_ = std::clamp(estimate_ * (1.0 - 0.5 * std::min(all_loss, loss_after_cut)), min_bps_, max_bps_);
      starting_ = false;
      last_decrease_us_ = now_us;
    }
  } else if (!bunched) {
    if (starting_ && q > kStartupExitMs && measured) {
      // The path is full: what it delivers now is its rate, and what the fast start overshot is
      // taken back at once.
      starting_ = false;
      estimate_ = std::clamp(std::min(estimate_, *delivered), min_bps_, max_bps_);
      last_overuse_bps_ = estimate_;
    }
    if (q <= kHoldMs) grow(seconds);
  }
}

}  // namespace molvex_host
