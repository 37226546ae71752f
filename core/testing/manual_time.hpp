#pragma once
// A clock and timer scheduler that only move when a test calls advance(): timers fire on the
// test's thread, in due order, with the clock set to their due time.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/time_source.hpp"

namespace molvex_core::testing {

class ManualTime final : public Clock, public TimerScheduler {
 public:
  explicit ManualTime(std::uint64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}

  std::uint64_t now_ms() const override;
  void schedule(std::uint64_t delay_ms, std::function<void()> fire) override;

  // Moves the clock by delta_ms, firing every timer that falls due on the way.
  void advance(std::uint64_t delta_ms);
  std::size_t pending() const;
  // Waits (bounded, real time) until at least n timers are pending; false on timeout.
  bool wait_pending(std::size_t n, std::uint64_t timeout_ms = 5000) const;
  // Due times of the pending timers, relative to now, in due order.
  std::vector<std::uint64_t> pending_delays() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::uint64_t now_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> timers_;
};

}  // namespace molvex_core::testing
