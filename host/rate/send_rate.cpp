#include "host/rate/send_rate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "host/rate/abr.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kSendRateLog = "molvex_host::abr";
constexpr std::int64_t kResendWindowUs = 500'000;
// Repair stays on this long after the last random loss that asked for it: loss comes in spells.
constexpr std::int64_t kFecHoldUs = 5'000'000;
constexpr std::uint32_t kFecMinEstimate = 400'000;  // below this, repair would starve the picture

double share_of(std::optional<FecParams> fec) {
  if (!fec || fec->media_packets == 0) return 0;
  return double(fec->repair_packets) / double(fec->media_packets + fec->repair_packets);
}

bool same(const std::optional<FecParams>& a, const std::optional<FecParams>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->media_packets == b->media_packets && a->repair_packets == b->repair_packets);
}

std::uint32_t bps_of_double(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return std::uint32_t(x);
}
}  // namespace

std::uint32_t SendRate::target_of(std::uint32_t estimate, double resend_bps, std::optional<FecParams> fec,
                                  std::uint32_t ceiling) {
  const double left = std::max(double(estimate) - resend_bps, 0.0);
  const double target = left * (1.0 - share_of(fec)) * kPayloadShare;
  return std::min(ceiling, std::max(kMinTargetBps, bps_of_double(target)));
}

std::uint32_t SendRate::wire_of(std::uint32_t target, std::optional<FecParams> fec) {
  return bps_of_double(std::ceil(double(target) / kPayloadShare / (1.0 - share_of(fec))));
}

std::optional<FecParams> SendRate::fec_for(double random_loss, FecParams limit) {
  if (random_loss < 0.01 || limit.media_packets == 0 || limit.repair_packets == 0) return std::nullopt;
  // One repair packet covers one loss in its group: the group is kept to where two losses in it
  // are rare.
  FecParams want = random_loss < 0.03 ? FecParams{10, 1} : random_loss < 0.08 ? FecParams{5, 1} : FecParams{5, 2};
  if (share_of(want) > share_of(limit)) want = limit;
  return want;
}

// What the preset's ceiling needs on the wire with the strongest repair allowed, so the target can
// still reach it while repair is on; the estimate may grow to kHeadroom times it.
static std::uint32_t most_on_wire(std::uint32_t ceiling, std::optional<FecParams> fec_limit) {
  return SendRate::wire_of(ceiling, fec_limit ? SendRate::fec_for(1.0, *fec_limit) : std::nullopt);
}
static std::uint32_t estimate_bound(std::uint32_t ceiling, std::optional<FecParams> fec_limit) {
  return bps_of_double(double(most_on_wire(ceiling, fec_limit)) * SendRate::kHeadroom);
}

SendRate::SendRate(std::uint32_t ceiling, std::optional<FecParams> fec_limit, SendRateSinks sinks, std::int64_t now_us)
    : controller_(std::min(kStartBps, wire_of(ceiling, std::nullopt)), kMinBps, estimate_bound(ceiling, fec_limit)),
      ceiling_(ceiling),
      fec_limit_(fec_limit),
      sinks_(std::move(sinks)),
      resend_since_us_(now_us) {
  std::lock_guard lock(mutex_);
  publish(now_us, true);
}

void SendRate::update_resend_rate(std::int64_t now_us) {
  if (!sinks_.pacer) return;
  if (now_us - resend_since_us_ < kResendWindowUs) return;
  const auto totals = sinks_.pacer->totals();
  const double seconds = double(now_us - resend_since_us_) / 1e6;
  const double fresh = double(totals.resend_bytes - std::min(totals.resend_bytes, resend_bytes_seen_)) * 8.0 / seconds;
  // Smoothed over a few windows: resends come in bursts after a loss.
  resend_bps_ = 0.5 * resend_bps_ + 0.5 * fresh;
  resend_bytes_seen_ = totals.resend_bytes;
  resend_since_us_ = now_us;
}

void SendRate::choose_fec(std::int64_t now_us) {
  if (!fec_limit_ || !sinks_.fec || (sinks_.fec_agreed && !sinks_.fec_agreed())) {
    fec_.reset();
    return;
  }
  const double random = controller_.random_loss();
  // No repair while a queue stands: it would only add to what the path cannot carry.
  const auto want = controller_.queue_stands() ? std::nullopt : fec_for(random, *fec_limit_);
  if (controller_.queue_stands()) {
    fec_.reset();
  } else if (want && controller_.estimate() >= kFecMinEstimate) {
    // Stronger at once, weaker only once the strength in force has not been wanted for the hold:
    // the hold runs from the last loss that wanted it, or a spell of heavy loss would keep the
    // strongest repair for as long as any loss came after it.
    if (!fec_ || share_of(*want) >= share_of(fec_) || now_us >= fec_wanted_until_us_) {
      fec_ = want;
      fec_wanted_until_us_ = now_us + kFecHoldUs;
    }
  } else if (fec_ && (now_us >= fec_wanted_until_us_ || controller_.estimate() < kFecMinEstimate)) {
    fec_.reset();
  }
}

void SendRate::publish(std::int64_t now_us, bool force) {
  update_resend_rate(now_us);
  choose_fec(now_us);
  const std::uint32_t estimate = controller_.estimate();
  const std::uint32_t target = target_of(estimate, resend_bps_, fec_, ceiling_);
  const bool standing = controller_.queue_stands();
  const std::uint32_t pacing = bps_of_double(double(estimate) * (standing ? 1.0 : kPacingFactor));
  const auto moved = [](std::uint32_t was, std::uint32_t now) {
    return std::abs(double(now) - double(was)) > 0.02 * double(was);
  };
  if (sinks_.pacer && (force || !published_ || pacing != published_pacing_)) {
    sinks_.pacer->set_rate(pacing);
    published_pacing_ = pacing;
  }
  if (sinks_.pacer && (force || !published_ || standing != published_standing_)) {
    sinks_.pacer->set_queue_standing(standing);
    published_standing_ = standing;
  }
  if (sinks_.target && (force || !published_ || moved(published_target_, target) ||
                        (target == ceiling_) != (published_target_ == ceiling_))) {
    sinks_.target(target);
    published_target_ = target;
  }
  if (sinks_.fec && (force || !published_ || !same(published_fec_, fec_))) {
    sinks_.fec(fec_);
    published_fec_ = fec_;
  }
  const bool probe = controller_.wants_probe() && estimate < most_on_wire(ceiling_, fec_limit_);
  if (sinks_.pacer && (force || !published_ || probe != published_probe_)) {
    sinks_.pacer->set_probe(probe);
    published_probe_ = probe;
  }
  published_ = true;
}

void SendRate::on_feedback(std::span<const PacketResult> results, std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  const std::uint32_t before = controller_.estimate();
  controller_.on_feedback(results, now_us);
  if (controller_.estimate() < before) {
    const auto q = controller_.queue_ms();
    const auto delivered = controller_.delivered_bps();
    molvex_core::log::debug(kSendRateLog, "[host] 链路估计降到 {} 排队 {}ms 送达 {} 丢包 {:.1f}%",
                            format_bitrate(controller_.estimate()), q ? fmt::format("{:.0f}", *q) : std::string("-"),
                            delivered ? format_bitrate(std::uint32_t(*delivered)) : std::string("-"),
                            controller_.loss() * 100.0);
  }
  publish(now_us, false);
  if (now_us >= next_line_us_ && molvex_core::log::enabled(molvex_core::log::Level::debug, kSendRateLog)) {
    // Once a second, for the benches' timelines: what the path carries, what the encoder gets.
    next_line_us_ = now_us + 1'000'000;
    const auto q = controller_.queue_ms();
    molvex_core::log::debug(kSendRateLog, "[host] 链路 估计 {} 目标 {} 限速 {} 排队 {}ms 丢包 {:.1f}%{}",
                            format_bitrate(controller_.estimate()), format_bitrate(published_target_),
                            format_bitrate(published_pacing_), q ? fmt::format("{:.0f}", *q) : std::string("-"),
                            controller_.loss() * 100.0, controller_.starting() ? " 起步" : "");
  }
}

void SendRate::set_ceiling(std::uint32_t ceiling, std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  ceiling_ = ceiling;
  controller_.set_bounds(kMinBps, estimate_bound(ceiling, fec_limit_));
  publish(now_us, true);
}

void SendRate::set_target(std::uint32_t target, std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  controller_.set_estimate(wire_of(target, fec_), now_us);
  publish(now_us, false);
}

void SendRate::cut(double factor, std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  controller_.set_estimate(bps_of_double(double(controller_.estimate()) * factor), now_us);
  publish(now_us, false);
}

void SendRate::republish(std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  publish(now_us, true);
}

SendRateSnapshot SendRate::snapshot() const {
  std::lock_guard lock(mutex_);
  SendRateSnapshot s;
  s.estimate = controller_.estimate();
  s.target = target_of(s.estimate, resend_bps_, fec_, ceiling_);
  s.pacing = published_pacing_;
  s.resend_bps = bps_of_double(resend_bps_);
  s.fec = fec_;
  s.starting = controller_.starting();
  s.probing = controller_.wants_probe();
  s.last_feedback_us = controller_.last_feedback_us();
  s.loss = controller_.loss();
  s.random_loss = controller_.random_loss();
  s.queue_ms = controller_.queue_ms();
  const auto cut = controller_.last_decrease_us();
  s.path_limited = cut && s.last_feedback_us && *s.last_feedback_us - *cut < kPathLimitedUs;
  return s;
}

std::uint32_t SendRate::ceiling() const {
  std::lock_guard lock(mutex_);
  return ceiling_;
}

}  // namespace molvex_host
