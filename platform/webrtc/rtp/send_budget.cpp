/*
 * Keeps a bucket of bytes that fills with elapsed time at the rate, capped at a burst capacity.
 * charge() subtracts each sent packet whatever the balance, so tokens may go negative, and
 * delay_us() turns that debt into the time the refill needs. Each public method takes the mutex;
 * refill and capacity_locked expect it held.
 */
#include "platform/webrtc/rtp/send_budget.hpp"

#include <algorithm>
#include <cmath>

namespace molvex_platform::webrtc::rtp {

// Capacity is kBurstSeconds of sending at the rate, but never less than kMinBurstBytes.
double SendBudget::capacity_locked() const { return std::max(bytes_per_second() * kBurstSeconds, kMinBurstBytes); }

double SendBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_locked();
}

void SendBudget::refill(std::int64_t now_us) {
  // The first call only starts the clock; no time has passed to refill for.
  if (!started_) {
    started_ = true;
    last_us_ = now_us;
    return;
  }
  // A clock going backwards adds nothing and does not move last_us_ back.
  const double elapsed = double(std::max<std::int64_t>(now_us - last_us_, 0)) / 1e6;
  last_us_ = std::max(last_us_, now_us);
  if (rate_ == 0) {
    // At rate zero the bucket stays empty, delay_us returns 0 and charge costs nothing.
    tokens_ = 0;
    return;
  }
  tokens_ = std::min(tokens_ + elapsed * bytes_per_second(), capacity_locked());
}

void SendBudget::set_rate(std::uint32_t bits_per_second) {
  std::lock_guard lock(mutex_);
  rate_ = bits_per_second;
  // A lower rate trims a full bucket to the new capacity; a debt is kept as it is.
  tokens_ = std::min(tokens_, capacity_locked());
}

std::uint32_t SendBudget::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::int64_t SendBudget::delay_us(std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  refill(now_us);
  if (rate_ == 0 || tokens_ >= 0) return 0;
  // The debt over the byte rate, rounded up: -1250 tokens at 125000 bytes per second is 10000 us.
  return std::int64_t(std::ceil(-tokens_ / bytes_per_second() * 1e6));
}

void SendBudget::charge(std::size_t wire, SentKind kind, std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  refill(now_us);
  if (rate_ != 0) tokens_ -= double(wire);
  switch (kind) {
    case SentKind::media:
      totals_.media_bytes += wire;
      ++totals_.media_packets;
      break;
    case SentKind::repair:
      totals_.repair_bytes += wire;
      ++totals_.repair_packets;
      break;
    case SentKind::resend:
      totals_.resend_bytes += wire;
      ++totals_.resend_packets;
      break;
  }
}

double SendBudget::tokens(std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  refill(now_us);
  return tokens_;
}

SentTotals SendBudget::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

double SendBudget::tokens_for_test() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

}  // namespace molvex_platform::webrtc::rtp
