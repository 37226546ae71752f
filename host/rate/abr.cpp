/*
 * Pure bitrate arithmetic on an AbrState that the caller keeps between steps. abr_decide moves the
 * target itself from loss and round trip, while abr_follow only announces a target decided
 * elsewhere, with 5 % hysteresis. Both read and reset good_since, last_down and random_mode.
 * abr_storm_check, loss_since, abr_floor and format_bitrate are the smaller helpers.
 */
#include "host/rate/abr.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace molvex_host {

namespace {

double round_half_up(double x) { return std::floor(x + 0.5); }

std::uint32_t clamp_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

// A 30 % cut held at the floor. Target 1,000,000 with ceiling 8,000,000 gives max(800,000,
// 700,000) = 800,000. At the floor the result equals the target, which callers treat as a hold or
// a random step.
std::uint32_t reduced(const AbrState& s, std::uint32_t target) {
  return std::max(abr_floor(s.ceiling), clamp_u32(round_half_up(0.7 * target)));
}

}  // namespace

std::string_view abr_action_name(AbrAction action) {
  switch (action) {
    case AbrAction::down: return "Down";
    case AbrAction::up: return "Up";
    case AbrAction::hold: return "Hold";
    case AbrAction::random: return "Random";
  }
  return "Hold";
}

AbrState abr_reset(std::uint32_t ceiling) {
  AbrState s;
  s.ceiling = s.announced = ceiling;
  return s;
}

std::uint32_t abr_floor(std::uint32_t ceiling) {
  // Ceiling 8,000,000 gives 800,000, and 2,000,000 gives 300,000. A ceiling under 300,000 is its
  // own floor.
  return std::min(ceiling, std::max(300000u, clamp_u32(round_half_up(0.1 * ceiling))));
}

bool abr_storm_check(AbrState& s, std::uint32_t& storm_streak, std::uint32_t requests) {
  // Fires on the second window in a row with three or more requests, then counts afresh. Clearing
  // good_since restarts the step-up clock.
  if (requests < 3) {
    storm_streak = 0;
    return false;
  }
  storm_streak += 1;
  if (storm_streak < 2) return false;
  storm_streak = 0;
  s.good_since.reset();
  return true;
}

std::optional<double> loss_since(std::optional<std::pair<std::uint64_t, std::int64_t>>& previous, std::uint64_t sent,
                                 std::int64_t lost) {
  std::optional<double> loss;
  // Needs a previous reading, a send counter that has not gone back, and 20 packets in between:
  // (1000, 10) then (1100, 15) gives 5/100 = 0.05. The reading is stored either way.
  if (previous && sent >= previous->first && sent - previous->first >= 20) {
    double lost_delta = std::max<double>(static_cast<double>(lost - previous->second), 0.0);
    loss = std::min(lost_delta / static_cast<double>(sent - previous->first), 1.0);
  }
  previous = std::make_pair(sent, lost);
  return loss;
}

AbrStep abr_decide(AbrState& s, std::uint32_t& target, std::optional<double> loss, std::optional<std::uint64_t> rtt,
                   std::uint64_t now) {
  if (!loss || !std::isfinite(*loss)) return {};
  const double l = *loss;
  const std::uint32_t before = target;
  if (rtt) {
    // min_rtt can rise: when a 60 s window ends, it becomes that window's least, so a path whose
    // round trip grew stops counting as inflated.
    s.min_rtt = s.min_rtt ? std::min(*s.min_rtt, *rtt) : *rtt;
    if (!s.rtt_window) {
      s.rtt_window = std::make_pair(*rtt, now);
    } else {
      std::uint64_t m = std::min(s.rtt_window->first, *rtt);
      std::uint64_t elapsed = now >= s.rtt_window->second ? now - s.rtt_window->second : 0;
      if (elapsed < 60000) {
        s.rtt_window->first = m;
      } else {
        s.rtt_window = std::make_pair(*rtt, now);
        s.min_rtt = m;
      }
    }
  }
  // With a least of 40 ms, a round trip is inflated above 70 ms; with a least of 200 ms, above 260
  // ms.
  const bool inflated = s.min_rtt && rtt &&
                        static_cast<double>(*rtt) > static_cast<double>(*s.min_rtt) +
                                                        std::max(0.3 * static_cast<double>(*s.min_rtt), 30.0);
  const bool tolerant = s.random_mode && !inflated && l <= 0.25;

  AbrStep step;
  // A step up does not restart good_since, so after 10 good seconds each further good reading adds
  // 10 % of the ceiling: 4,000,000 becomes 4,800,000 with ceiling 8,000,000.
  auto good_path = [&](bool random_mode) {
    s.last_down.reset();
    if (!s.good_since) s.good_since = now;
    s.random_mode = random_mode;
    std::uint64_t good_for = now >= *s.good_since ? now - *s.good_since : 0;
    if (target < s.ceiling && good_for >= 10000) {
      target = std::min(s.ceiling, clamp_u32(round_half_up(target + 0.1 * s.ceiling)));
      step.action = AbrAction::up;
    } else {
      step.action = AbrAction::hold;
    }
  };

  // The last cut did not help: loss since is at least 70 % of the loss before it, or above 5 % and
  // at least half. Cut at 8 % and now at 6 %, the old rate is restored and this loss is tolerated.
  if (s.last_down && l > 0.01 && l <= 0.25 && rtt && !inflated &&
      (l >= 0.7 * s.last_down->second || (l > 0.05 && l >= 0.5 * s.last_down->second))) {
    target = std::max(target, s.last_down->first);
    s.good_since = now;
    s.random_mode = true;
    s.last_down.reset();
    step.action = AbrAction::random;
  } else if (l > 0.05) {
    if (tolerant) {
      good_path(true);
    } else {
      std::uint32_t next = reduced(s, target);
      s.good_since.reset();
      s.random_mode = false;
      // Only a moderate loss with a known, normal round trip is remembered for the revert test. At
      // the floor it goes straight to random.
      if (l <= 0.25 && rtt && !inflated) {
        if (next == target) {
          step.action = AbrAction::random;
          s.good_since = now;
          s.random_mode = true;
          s.last_down.reset();
        } else {
          s.last_down = std::make_pair(target, l);
          target = next;
          step.action = AbrAction::down;
        }
      } else {
        s.last_down.reset();
        step.action = next == target ? AbrAction::hold : AbrAction::down;
        target = next;
      }
    }
  } else if (inflated) {
    // A round trip well above its least is a queue that has filled: lowered as loss would lower it,
    // or a full queue with a few per cent of loss would be a state the rate never leaves.
    std::uint32_t next = reduced(s, target);
    s.good_since.reset();
    s.random_mode = false;
    s.last_down.reset();
    step.action = next == target ? AbrAction::hold : AbrAction::down;
    target = next;
  } else if (l < 0.01 || tolerant) {
    good_path(tolerant);
  } else {
    step.action = AbrAction::hold;
    s.good_since.reset();
    s.last_down.reset();
    s.random_mode = false;
  }
  // Reports the rate only, so a Random at the floor has changed false.
  step.changed = target != before;
  return step;
}

AbrStep abr_follow(AbrState& s, std::uint32_t target, bool repair_on, std::uint64_t now) {
  AbrStep step;
  const std::uint32_t before = s.announced;
  target = std::min(target, s.ceiling);
  const bool to_ceiling = target == s.ceiling && before != s.ceiling;
  // With 4,000,000 announced, 3,700,000 is Down and 4,300,000 is Up. 3,900,000 is announced only
  // if it is the ceiling or repair just came on.
  if (double(target) < 0.95 * before) {
    step.action = AbrAction::down;
    s.good_since.reset();
  } else if (double(target) > 1.05 * before || to_ceiling) {
    step.action = AbrAction::up;
    if (!s.good_since) s.good_since = now;
  } else if (repair_on && !s.random_mode) {
    step.action = AbrAction::random;
  } else {
    // Returns before random_mode is updated, so repair going off is only recorded with the next Up
    // or Down.
    return step;  // a hold: the figure in force stays as announced
  }
  s.random_mode = repair_on;
  s.last_down.reset();
  s.announced = target;
  step.changed = s.announced != before || step.action == AbrAction::random;
  return step;
}

std::string format_bitrate(std::uint32_t bps) {
  if (bps == 0) return "0 Kbps";
  if (bps < 1000000) return fmt::format("{} Kbps", static_cast<std::uint64_t>(std::floor(bps / 1000.0 + 0.5)));
  double mbps = bps / 1000000.0;
  if (bps < 10000000) return fmt::format("{:.1f} Mbps", mbps);
  return fmt::format("{:.0f} Mbps", mbps);
}

}  // namespace molvex_host
