#pragma once
// The core's view of time: a wall clock for session times and lockouts, and a scheduler for its
// one-shot timers. Both are injected so that tests can move time by 30 s, 120 s or 600 s at once.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace molvex_core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 before the epoch.
  virtual std::uint64_t now_ms() const = 0;
};

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Runs fire once, delay_ms from now, on some thread of the scheduler's choice. Never cancelled.
  virtual void schedule(std::uint64_t delay_ms, std::function<void()> fire) = 0;
};

// The real-time clock.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
};

// Steady timers on an Asio executor.
class AsioTimerScheduler final : public TimerScheduler {
 public:
  explicit AsioTimerScheduler(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void schedule(std::uint64_t delay_ms, std::function<void()> fire) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace molvex_core
