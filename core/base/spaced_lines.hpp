#pragma once
// A log line for an event that may come on every frame, written at most once per spacing. The
// events in between are counted, and the next line says how many were left out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace molvex_core {

class SpacedLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SpacedLines(Clock::duration spacing = std::chrono::seconds(1)) : spacing_(spacing) {}

  // An event at `now`: when its line is due, how many events were left out since the last line;
  // nothing (the event is counted) while the spacing has not passed.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    if (last_ && now - *last_ < spacing_) {
      ++left_out_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(left_out_, 0);
  }

  // The events left out and not told yet, once the spacing has passed: for a closing line after
  // the events stopped.
  std::optional<std::uint64_t> due(Clock::time_point now) {
    if (left_out_ == 0 || (last_ && now - *last_ < spacing_)) return std::nullopt;
    last_ = now;
    return std::exchange(left_out_, 0);
  }

 private:
  Clock::duration spacing_;
  std::optional<Clock::time_point> last_;
  std::uint64_t left_out_ = 0;
};

}  // namespace molvex_core
