#pragma once
// A rate kept as a token bucket: on average one event per `interval`, with up to `burst` at once
// after a quiet spell. Kept as the instant the next token is due (GCRA), so it needs no timer.
#include <cstdint>

#include "viewer/clock.hpp"

namespace molvex_viewer {

class RateBudget {
 public:
  using Duration = Clock::duration;

  // A zero interval allows everything.
  RateBudget(Duration interval, std::uint32_t burst) { set(interval, burst); }

  // Changes the rate; what was taken so far still counts.
  void set(Duration interval, std::uint32_t burst) {
    interval_ = interval;
    burst_ = burst == 0 ? 1 : burst;
  }

  // The earliest instant the next event fits: `now` or later.
  Instant next_allowed(Instant now) const {
    if (interval_ <= Duration::zero()) return now;
    const Instant at = due_ - interval_ * static_cast<std::int64_t>(burst_ - 1);
    return at > now ? at : now;
  }

  // Counts an event at `now`.
  void take(Instant now) {
    if (interval_ <= Duration::zero()) return;
    due_ = (due_ > now ? due_ : now) + interval_;
  }

  // Counts an event at `now` when it fits; false, and nothing counted, when it does not.
  bool try_take(Instant now) {
    if (next_allowed(now) > now) return false;
    take(now);
    return true;
  }

 private:
  Duration interval_{};
  std::uint32_t burst_ = 1;
  Instant due_{};  // when the bucket is full again; the epoch: full from the start
};

}  // namespace molvex_viewer
