/*
 * Wraps a rate budget and adds probing and queue state guarded by a mutex. The budget alone
 * decides how long media waits. Padding is due only while probing without a standing queue, at a
 * nonzero rate and with no wait. Resends may push the budget into debt up to a limit, and each
 * refusal is counted in totals.
 */
#include "platform/webrtc/rtp/pacer.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {

void Pacer::set_rate(std::uint32_t bits_per_second) { budget_.set_rate(bits_per_second); }
std::uint32_t Pacer::rate() const { return budget_.rate(); }

void Pacer::set_probe(bool probe) {
  std::lock_guard lock(mutex_);
  probe_ = probe;
}

bool Pacer::probing() const {
  std::lock_guard lock(mutex_);
  return probe_;
}

void Pacer::set_queue_standing(bool standing) {
  std::lock_guard lock(mutex_);
  queue_standing_ = standing;
}

std::int64_t Pacer::media_wait_us(std::int64_t now_us) { return budget_.delay_us(now_us); }

bool Pacer::padding_due(std::int64_t now_us) {
  {
    std::lock_guard lock(mutex_);
    if (!probe_ || queue_standing_) return false;
  }
  return budget_.rate() != 0 && budget_.delay_us(now_us) == 0;
}

bool Pacer::allows_resend(std::size_t wire, std::int64_t now_us) {
  const std::uint32_t rate = budget_.rate();
  // Rate 0 means no pacing, so every resend is allowed.
  if (rate == 0) return true;
  std::lock_guard lock(mutex_);
  const double burst = budget_.capacity();
  // With a standing queue the debt is held to one burst; otherwise it may reach kResendDebtSeconds
  // of the rate or the burst, whichever is larger.
  const double debt_limit = queue_standing_ ? burst : std::max(double(rate) / 8.0 * kResendDebtSeconds, burst);
  // The tokens left after the resend may go negative as long as they stay within the debt limit.
  if (budget_.tokens(now_us) - double(wire) >= -debt_limit) return true;
  ++resends_held_;
  return false;
}

void Pacer::charge(std::size_t wire, SentKind kind, std::int64_t now_us) { budget_.charge(wire, kind, now_us); }

SentTotals Pacer::totals() const {
  SentTotals t = budget_.totals();
  std::lock_guard lock(mutex_);
  t.resends_held = resends_held_;
  return t;
}

}  // namespace molvex_platform::webrtc::rtp
