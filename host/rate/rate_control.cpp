#include "host/rate/rate_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace molvex_host {

namespace {
constexpr std::int64_t kBaseSeconds = 10;  // the least delay of this long is the path's own
// Arrivals the delivery rate is taken over (the receiver's clock). A receiver whose own thread was
// held up for a moment (a busy machine) gives one late batch, not 300 ms of them.
constexpr std::int64_t kArrivalWindowUs = 300'000;
// The standing queue is the least delay over the newest arrivals of this long: short, so that a
// path that narrows shows in the first feedback after it, long enough to hold several packets.
constexpr std::int64_t kQueueWindowUs = 50'000;
constexpr std::int64_t kLossWindowUs = 1'000'000;
constexpr std::int64_t kDecreaseGapUs = 200'000;  // a loss cut shows in the feedback before the next one
// A queue cuts again only once the packets it is measured on left after the last cut, or at the
// latest this long after it (a receiver that reports nothing newer cannot hold the rate up).
constexpr std::int64_t kFreshAfterUs = 1'000'000;
constexpr std::int64_t kSettleUs = 1'000'000;          // after a cut or a probe's end, before growing
constexpr double kStartGrowthPerSecond = 4.0;          // 15 % every 100 ms
constexpr double kRecoveryGrowthPerSecond = 1.5;       // back to where the last queue formed
constexpr double kCarefulGrowthPerSecond = 1.3;        // around it
constexpr double kProbeGrowthPerSecond = 2.5;          // well above it: the path has widened
constexpr double kCarefulBand = 1.2;                   // "around": up to this much above it
constexpr double kAppLimited = 0.5;                    // used less than this share: nothing learnt
constexpr int kCutsBeforeRebase = 4;                   // 0.85^4: about half the rate
constexpr double kBunched = 1.3;
constexpr double kDelayFloorShare = 0.5;
// Arrivals this far behind what was sent: the path does not keep up, whatever the queue says yet.
constexpr double kFallingBehind = 0.9;
// Delivered this far below what was sent: the path narrowed (a busy receiver lags far less).
constexpr double kNarrowed = 0.8;
constexpr double kQueueLossCut = 0.02;
// Queued packets whose arrivals are no wider apart than this share of their sending: not a bottleneck's.
constexpr double kSpreadShare = 0.97;
constexpr double kAnyLossCut = 0.2;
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
  if (base_.empty() || base_.back().second < second) {
    base_.push_back({second, owd_us});
  } else {
    base_.back().owd_us = std::min(base_.back().owd_us, owd_us);
  }
  while (!base_.empty() && (base_.front().second <= second - kBaseSeconds || base_.size() > kBaseSeconds)) {
    base_.pop_front();
  }
}

std::int64_t RateController::base_owd() const {
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (const auto& b : base_) least = std::min(least, b.owd_us);
  return least;
}

void RateController::prune(std::int64_t now_us) {
  // By the receiver's clock (the window the rates are taken over), by ours (a receiver whose clock
  // never advances), and by count.
  while (arrivals_.size() > 1 && (arrivals_.size() > kMaxArrivals || arrivals_.front().fed_us < now_us - kKeepUs ||
                                  arrivals_.back().arrival_us - arrivals_.front().arrival_us > kArrivalWindowUs)) {
    arrivals_.pop_front();
  }
  while (!losses_.empty() && losses_.front().at_us <= now_us - kLossWindowUs) losses_.pop_front();
}

std::optional<double> RateController::delivered_bps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = arrivals_.back().arrival_us - arrivals_.front().arrival_us;
  if (span < 50'000) return std::nullopt;
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < arrivals_.size(); ++i) bytes += arrivals_[i].bytes;
  return double(bytes) * 8.0 * 1e6 / double(span);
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

std::optional<double> RateController::queued_delivery_bps(std::int64_t base) const {
  // The newest run of arrivals that each waited at least kHoldMs: the bottleneck sent them back to
  // back, so their spacing is its rate. Only where they arrived spread wider than they were sent:
  // a trickle that a busy receiver stamped late arrives as it was sent, and says nothing of the
  // path's rate.
  const std::int64_t waited = std::int64_t(kHoldMs * 1000);
  std::size_t first = arrivals_.size();
  while (first > 0 && arrivals_[first - 1].owd_us - base >= waited) --first;
  if (arrivals_.size() - first < 4) return std::nullopt;
  const std::int64_t span = arrivals_.back().arrival_us - arrivals_[first].arrival_us;
  if (span < 10'000) return std::nullopt;
  std::int64_t first_send = arrivals_[first].send_us, last_send = first_send;
  std::size_t bytes = 0;
  for (std::size_t i = first + 1; i < arrivals_.size(); ++i) {
    bytes += arrivals_[i].bytes;
    first_send = std::min(first_send, arrivals_[i].send_us);
    last_send = std::max(last_send, arrivals_[i].send_us);
  }
  if (double(last_send - first_send) > kSpreadShare * double(span)) return std::nullopt;
  return double(bytes) * 8.0 * 1e6 / double(span);
}

bool RateController::wants_probe() const {
  if (estimate_ >= max_bps_ || queue_ms_.value_or(0) >= kHoldMs) return false;
  if (starting_) return true;
  // A recovery after a cut, for a bounded time: back to where the queue formed.
  return last_overuse_bps_ && estimate_ < 0.95 * *last_overuse_bps_ && last_decrease_us_ && last_feedback_us_ &&
         *last_feedback_us_ - *last_decrease_us_ < kProbeMaxUs;
}

RateController::Footprint RateController::footprint() const {
  return {arrivals_.size(), losses_.size(), base_.size(), proven_.size(), work_};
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

void RateController::decrease_to(double bps, std::int64_t now_us) {
  estimate_ = std::clamp(std::min(bps, estimate_), min_bps_, max_bps_);
  last_decrease_us_ = now_us;
  settle_until_us_ = now_us + kSettleUs;
}

void RateController::grow(double seconds, std::int64_t now_us) {
  const auto sent = sent_bps();
  if (sent && *sent < kAppLimited * estimate_) return;
  double per_second = kStartGrowthPerSecond;
  if (!starting_) {
    if (now_us < settle_until_us_) return;
    per_second = kProbeGrowthPerSecond;
    if (last_overuse_bps_) {
      if (estimate_ < 0.95 * *last_overuse_bps_) {
        per_second = kRecoveryGrowthPerSecond;
      } else if (estimate_ < kCarefulBand * *last_overuse_bps_) {
        per_second = kCarefulGrowthPerSecond;
      }
    }
  }
  if (estimate_ < max_bps_) estimate_ = std::clamp(estimate_ * std::pow(per_second, seconds), min_bps_, max_bps_);
}

void RateController::on_feedback(std::span<const PacketResult> results, std::int64_t now_us) {
  if (results.empty()) return;
  work_ = 0;
  const double seconds =
      last_feedback_us_ ? std::clamp(double(now_us - *last_feedback_us_) / 1e6, 0.0, 0.5) : 0.1;
  last_feedback_us_ = now_us;
  if (!first_feedback_us_) first_feedback_us_ = now_us;
  // The fast start is bounded in time: a receiver reporting arrivals packed closer than they were
  // sent (which holds every judgement back) cannot keep it, and its padding, on for good.
  if (starting_ && now_us - *first_feedback_us_ > kStartMaxUs) starting_ = false;

  LossRecord record{now_us, 0, 0, 0, results.front().send_us};
  std::int64_t newest_owd = std::numeric_limits<std::int64_t>::min();
  for (const auto& r : results) {
    ++work_;
    ++record.reported;
    record.first_send_us = std::min(record.first_send_us, r.send_us);
    if (!r.arrival_us) {
      ++record.lost;
      continue;
    }
    const std::int64_t owd = *r.arrival_us - r.send_us;
    note_base(owd, now_us);
    newest_owd = std::max(newest_owd, owd);
    if (!arrivals_.empty() && *r.arrival_us < arrivals_.back().arrival_us) continue;  // reordered
    arrivals_.push_back({*r.arrival_us, r.wire_bytes, owd, r.send_us, now_us});
    if (arrivals_.size() > 2 * kMaxArrivals) prune(now_us);  // one huge feedback
  }
  prune(now_us);
  const std::int64_t base = base_owd();
  if (newest_owd != std::numeric_limits<std::int64_t>::min() && !arrivals_.empty()) {
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
      ++work_;
      if (arrivals_.back().arrival_us - it->arrival_us > kQueueWindowUs) break;
      least = std::min(least, it->owd_us);
    }
    previous_queue_ms_ = queue_ms_;
    queue_ms_ = double(least - base) / 1000.0;
  }
  const double q = queue_ms_.value_or(0);
  // Loss is the path's own (random) when no queue stood around it: not now, not just before, and
  // no packet of this feedback waited long. A drop-tail queue drops only when it is full.
  const double newest_wait_ms =
      newest_owd == std::numeric_limits<std::int64_t>::min() ? 0 : double(newest_owd - base) / 1000.0;
  const bool no_queue = q < kOveruseMs && previous_queue_ms_.value_or(0) < kOveruseMs && newest_wait_ms < kOveruseMs;
  if (no_queue) record.random = record.lost;
  if (losses_.size() >= kMaxLossRecords) {
    auto& back = losses_.back();
    back.reported += record.reported;
    back.lost += record.lost;
    back.random += record.random;
    back.first_send_us = std::min(back.first_send_us, record.first_send_us);
  } else {
    losses_.push_back(record);
  }
  work_ += arrivals_.size() * 3 + losses_.size() * 3 + base_.size() + proven_.size();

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
  bool bunched = delivered && sent && *delivered > kBunched * *sent;
  {
    // Also a batch that came all at once after a pause, too short a span for the rates above.
    std::int64_t first_send = std::numeric_limits<std::int64_t>::max(), last_send = std::numeric_limits<std::int64_t>::min();
    for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
      if (arrivals_.back().arrival_us - it->arrival_us > kQueueWindowUs) break;
      first_send = std::min(first_send, it->send_us);
      last_send = std::max(last_send, it->send_us);
    }
    const std::int64_t send_span = last_send - first_send;
    if (send_span >= kQueueWindowUs && double(kQueueWindowUs) * kBunched < double(send_span)) bunched = true;
  }
  const bool narrowed = delivered && sent && *delivered < kNarrowed * *sent;
  const auto queued_rate = queued_delivery_bps(base);
  // A queue cuts again only once the packets it is measured on left after the last cut: the cut
  // had its chance to drain it.
  bool fresh = true;
  if (last_decrease_us_ && now_us - *last_decrease_us_ < kFreshAfterUs) {
    for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
      if (arrivals_.back().arrival_us - it->arrival_us > kQueueWindowUs) break;
      fresh = fresh && it->send_us >= *last_decrease_us_;
    }
  }
  if (measured && !bunched) {
    const std::int64_t second = now_us / 1'000'000;
    if (proven_.empty() || proven_.back().second < second) {
      proven_.push_back({second, *delivered});
    } else {
      proven_.back().bps = std::max(proven_.back().bps, *delivered);
    }
    while (!proven_.empty() && (proven_.front().second <= second - kBaseSeconds || proven_.size() > kBaseSeconds)) {
      proven_.pop_front();
    }
  }
  // What the path delivers while it is full: the queued packets' spacing, else the delivery rate
  // over the window when the sender used the estimate, else the estimate itself.
  const double path_rate =
      queued_rate ? std::min(*queued_rate, estimate_) : (measured && *delivered < estimate_ ? *delivered : estimate_);
  // A delay with nothing lost, the path delivering about what was sent, may be the receiver's own
  // (a machine too busy to read its socket), which sending less does not shorten: such cuts stop
  // at half of what the path proved it delivers. A path that narrowed, or a queue that overflows,
  // is followed all the way.
  double floor = 0;
  if (all_loss < 0.01 && !narrowed) {
    for (const auto& p : proven_) floor = std::max(floor, kDelayFloorShare * p.bps);
  }
  // Nor does one cut without loss go below half the estimate: a receiver that falls behind spreads
  // its arrival stamps as a bottleneck would. A path that narrowed under a drop-tail queue loses
  // packets in the same feedback, and is followed in one step.
  const double half_without_loss = queued_loss < 0.01 ? kDelayFloorShare * estimate_ : 0.0;
  floor = std::max(floor, half_without_loss);
  if (q < kHoldMs) cuts_without_relief_ = 0;
  if (q > kOveruseMs && !draining && !bunched) {
    if (fresh) {
      last_overuse_bps_ = path_rate;
      decrease_to(std::max(kDecrease * path_rate, std::min(floor, estimate_)), now_us);
      // A queue while the sender sent little is not its own: the fast start goes on once it is gone.
      if (measured || queued_rate) starting_ = false;
      // Without loss: a queue that stays full whatever we send (another flow filling it) drops
      // packets, and is still answered by sending less.
      if (++cuts_without_relief_ >= kCutsBeforeRebase && all_loss < 0.01) {
        base_.clear();  // the next feedback's least delay is the base
        queue_ms_.reset();
        previous_queue_ms_.reset();
        cuts_without_relief_ = 0;
      }
    }
  } else if (((queued_loss > kQueueLossCut && loss_after_cut > kQueueLossCut) ||
              (all_loss > kAnyLossCut && loss_after_cut > kAnyLossCut)) &&
             may_cut) {
    // A queue that overflowed: down to what the path delivers. Loss of a fifth without one: by half
    // of it.
    if (queued_loss > kQueueLossCut) {
      last_overuse_bps_ = path_rate;
      decrease_to(kDecrease * path_rate, now_us);
    } else {
      last_overuse_bps_ = estimate_;
      decrease_to(estimate_ * (1.0 - 0.5 * std::min(all_loss, loss_after_cut)), now_us);
    }
    starting_ = false;
  } else if (!bunched) {
    // A probe: the start, or an estimate grown past where the last queue formed. Only a probe's end
    // takes the estimate back without a standing queue, and only where the sender used it.
    const bool probing = starting_ || !last_overuse_bps_ || estimate_ > *last_overuse_bps_;
    if (probing && q > kProbeExitMs && measured) {
      // The path is full: what it delivers now is its rate, and what the start or the probe
      // overshot is taken back at once.
      starting_ = false;
      last_overuse_bps_ = path_rate;
      estimate_ = std::clamp(std::max(std::min(estimate_, 0.95 * path_rate), half_without_loss), min_bps_, max_bps_);
      settle_until_us_ = now_us + kSettleUs;
    } else if (probing && measured && *delivered < kFallingBehind * *sent) {
      // Arrivals fall behind what was sent: the queue is forming. Grow no further.
    } else if (q <= kHoldMs) {
      grow(seconds, now_us);
    }
  }
}

}  // namespace molvex_host
