#pragma once
// A per-session allowance for log lines the viewer can cause at will (its diagnostics, each file
// it offers): without one, a chatty or hostile viewer pushes the session's own lines (and those of
// every other session) out of the rotating log files.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace molvex_host {

inline constexpr std::size_t kPeerLogLinesPerMinute = 100;

class PeerLogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PeerLogBudget(std::size_t per_minute = kPeerLogLinesPerMinute) : per_minute_(per_minute) {}

  // Whether one more peer-caused line may be written now. Past the allowance, lines are counted
  // instead; the first line of the next minute is preceded by one line with that count.
  bool allow(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::size_t per_minute_;
  Clock::time_point window_start_{};
  bool started_ = false;
  std::size_t used_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace molvex_host
