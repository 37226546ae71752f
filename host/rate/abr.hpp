#pragma once
// Adaptive bitrate as the session announces it. The target itself is the send rate's alone
// (send_rate.hpp); this keeps what was last announced to the viewer and the receiver reports' own
// judgement. Where the viewer sends transport-wide feedback the send rate decides the target many
// times a second and abr_follow announces it every 2 s; without that feedback abr_decide moves the
// send rate's target from receiver reports alone: every 2 s the loss since the previous reading and
// the round-trip time move it: a 30 % cut on congestion (loss, or a round trip well above its
// least), and after 10 quiet seconds a step up of 10 % of the ceiling. When lowering the rate does
// not reduce the loss, the network is lossy rather than full: the cut is reverted and that level of
// loss is accepted afterwards. Times are the rate path's steady clock, in milliseconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace molvex_host {

struct AbrState {
  std::optional<std::uint64_t> good_since;                   // ms, steady clock
  std::optional<std::uint64_t> min_rtt;                      // ms
  std::optional<std::pair<std::uint32_t, double>> last_down;  // bitrate before, loss
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rtt_window;  // min ms, start ms
  std::uint32_t ceiling = 0;
  std::uint32_t announced = 0;  // the bitrate the viewer was last told ("abr")
  bool random_mode = false;
};

enum class AbrAction { down, up, hold, random };
std::string_view abr_action_name(AbrAction action);  // "Down", "Up", "Hold", "Random"

// A new ceiling, announced as the bitrate; the judgement starts afresh.
AbrState abr_reset(std::uint32_t ceiling);
// min(c, max(300000, round(0.1 × c))).
std::uint32_t abr_floor(std::uint32_t ceiling);

struct AbrStep {
  AbrAction action = AbrAction::hold;
  bool changed = false;  // the bitrate moved
};
// One decision on the send rate's `target` (moved in place) with this step's loss (none: unknown)
// and round-trip time.
AbrStep abr_decide(AbrState& state, std::uint32_t& target, std::optional<double> loss,
                   std::optional<std::uint64_t> rtt_ms, std::uint64_t now_ms);

// The key-frame storm check: n requests in this 2 s window; true when the rate must drop (more than
// two requests in each of two windows in a row). The cut itself is the send rate's.
bool abr_storm_check(AbrState& state, std::uint32_t& storm_streak, std::uint32_t requests);

// Announces the send rate's target (within the ceiling): Down or Up when it moved by more than 5 %
// since the figure announced (or reached the ceiling), Random when the repair stream came on for a
// lossy path; otherwise a hold that changes nothing, so small moves are not announced.
AbrStep abr_follow(AbrState& state, std::uint32_t target, bool repair_on, std::uint64_t now_ms);

// Loss since the previous reading: known when at least 20 packets went out in between.
std::optional<double> loss_since(std::optional<std::pair<std::uint64_t, std::int64_t>>& previous,
                                 std::uint64_t sent, std::int64_t lost);

// "0 Kbps", "300 Kbps", "2.0 Mbps", "12 Mbps".
std::string format_bitrate(std::uint32_t bps);

}  // namespace molvex_host
