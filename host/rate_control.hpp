#pragma once
// The rate the path carries, estimated from the viewer's transport-wide feedback (every packet's
// send time, size and arrival, about ten times a second). Delay comes first: a packet's one-way
// delay above the least seen lately is time it spent in a queue, and a queue that stays means the
// path is full; loss comes second, and loss while no queue has formed is taken for a lossy path
// rather than a full one. So:
//   - a standing queue of more than kOveruseMs that is not draining cuts the estimate to 85 % of
//     what the path delivered lately (not of what we sent: while the queue holds, the delivery rate
//     is the bottleneck's);
//   - a queue between kHoldMs and kOveruseMs holds it;
//   - no queue lets it grow: fast from a modest start until the first queue shows (the start finds
//     the path's rate in its first seconds), after that fast back to the rate where the last queue
//     formed, carefully around it and faster again well above it;
//   - it only grows while the sender uses most of it: a still screen proves nothing about the path
//     (the sender pads while the start or a recovery wants proof, wants_probe);
//   - arrivals packed closer than they were sent are a receiver that was held up, not a queue;
//   - a delay that several cuts in a row did not shorten, with nothing lost, is taken for the
//     path's own (a longer route), not a queue, and becomes the base the queue is measured from;
//   - loss of more than a tenth while a queue formed, or of a fifth at any time, cuts it as well.
// Pure logic on the caller's clock (microseconds); one owner calls it.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/webrtc/rtp/sent_packet_log.hpp"

namespace molvex_host {

using PacketResult = molvex_platform::webrtc::rtp::PacketResult;

class RateController {
 public:
  static constexpr double kOveruseMs = 25;   // a standing queue this long or more is too long
  static constexpr double kHoldMs = 10;      // ... from this long on the estimate stops growing
  static constexpr double kStartupExitMs = 8;  // the first sign of a queue ends the fast start
  static constexpr double kDecrease = 0.85;

  RateController(std::uint32_t start_bps, std::uint32_t min_bps, std::uint32_t max_bps);

  // The estimate grows no further than the maximum (an estimate above it is kept: the path did not
  // narrow because the sender needs less).
  void set_bounds(std::uint32_t min_bps, std::uint32_t max_bps);
  // One feedback's results, `now_us` when it arrived.
  void on_feedback(std::span<const PacketResult> results, std::int64_t now_us);
  // From elsewhere (receiver reports when the peer sends no transport-wide feedback, a key-frame
  // storm): the estimate becomes this, within the bounds, and the fast start ends.
  void set_estimate(std::uint32_t bps, std::int64_t now_us);

  std::uint32_t estimate() const { return std::uint32_t(estimate_); }
  bool starting() const { return starting_; }
  // Loss over the last second of feedback (0 without any), and the part of it seen without a queue.
  double loss() const;
  double random_loss() const;
  // The standing queue: the least delay over the base in the last 300 ms of arrivals, ms (none
  // before the first arrival).
  std::optional<double> queue_ms() const { return queue_ms_; }
  // What the path delivered over the last 300 ms of arrivals, bit/s, and at what rate those
  // packets had been sent.
  std::optional<double> delivered_bps() const;
  std::optional<double> sent_bps() const;
  // Whether the sender should fill what its content leaves of the estimate with padding: while
  // the fast start has not found the path, and after a cut until back where the queue formed, a
  // still screen would otherwise prove nothing and leave the estimate where it is.
  bool wants_probe() const;
  // When the last feedback came (none before the first).
  std::optional<std::int64_t> last_feedback_us() const { return last_feedback_us_; }
  // When the path last made it lower the estimate (a queue, loss, or a figure from elsewhere).
  std::optional<std::int64_t> last_decrease_us() const { return last_decrease_us_; }

 private:
  void note_base(std::int64_t owd_us, std::int64_t now_us);
  std::int64_t base_owd() const;
  void grow(double seconds);

  double estimate_;
  double min_bps_, max_bps_;
  bool starting_ = true;
  std::optional<std::int64_t> last_feedback_us_;
  std::optional<std::int64_t> last_decrease_us_;
  std::optional<double> last_overuse_bps_;
  std::optional<double> queue_ms_, previous_queue_ms_;
  // Cuts for a queue that has not gone below kHoldMs since: a delay that sending less does not
  // shorten is the path's own (a new route), and becomes its base.
  int cuts_without_relief_ = 0;
  // Least one-way delay per second of feedback, for the last kBaseSeconds.
  struct BaseBucket {
    std::int64_t second = 0;
    std::int64_t owd_us = 0;
  };
  std::deque<BaseBucket> base_;
  // Arrivals (receiver clock), sizes and one-way delays, for the delivery rate and the queue.
  struct Arrival {
    std::int64_t arrival_us = 0;
    std::size_t bytes = 0;
    std::int64_t owd_us = 0;
    std::int64_t send_us = 0;
  };
  std::deque<Arrival> arrivals_;
  // Per feedback: when, packets reported, lost, lost without a queue, and when its first packet
  // left.
  struct LossRecord {
    std::int64_t at_us = 0;
    std::uint32_t reported = 0, lost = 0, random = 0;
    std::int64_t first_send_us = 0;
  };
  // Loss among the packets sent from `send_us` on: what a cut made then has not answered yet.
  double loss_since(std::int64_t send_us) const;
  std::deque<LossRecord> losses_;
  // The most the path delivered in each second while the sender used most of the estimate, for
  // the last kBaseSeconds: a delay without loss cuts no lower than half of it.
  struct Proven {
    std::int64_t second = 0;
    double bps = 0;
  };
  std::deque<Proven> proven_;
};

}  // namespace molvex_host
