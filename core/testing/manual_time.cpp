/*
 * Simulated time for tests: timers sit in a map keyed by (due time, schedule sequence), so
 * advance() fires them earliest first and, for equal due times, in scheduling order. schedule()
 * and wait_pending() meet through the condition variable.
 */
#include "core/testing/manual_time.hpp"

#include <chrono>

namespace molvex_core::testing {

std::uint64_t ManualTime::now_ms() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTime::schedule(std::uint64_t delay_ms, std::function<void()> fire) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(now_ + delay_ms, seq_++), std::move(fire));
  }
  cv_.notify_all();
}

void ManualTime::advance(std::uint64_t delta_ms) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = now_ + delta_ms;
  // The lock is dropped around each callback so that the callback may schedule again; a new timer
  // due by target, such as one with delay 0, fires in this same call.
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    lock.unlock();
    node.mapped()();  // may schedule more timers
    lock.lock();
  }
  now_ = target;
}

std::size_t ManualTime::pending() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

bool ManualTime::wait_pending(std::size_t n, std::uint64_t timeout_ms) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return timers_.size() >= n; });
}

std::vector<std::uint64_t> ManualTime::pending_delays() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& [key, fire] : timers_) out.push_back(key.first - now_);
  return out;
}

}  // namespace molvex_core::testing
