#pragma once
// The rate the path carries, estimated from the viewer's transport-wide feedback (every packet's
// send time, size and arrival, about ten times a second). Delay comes first: a packet's one-way
// delay above the least seen lately is time it spent in a queue, and a queue that stays means the
// path is full; loss comes second, and loss while no queue has formed is taken for a lossy path
// rather than a full one. So:
//   - a standing queue (the least delay over the newest arrivals) of more than kOveruseMs that is
//     not draining cuts the estimate in one step to a little below what the path delivered while
//     the queue stood: packets that waited in a queue left it back to back, so their arrivals are
//     spaced at the bottleneck's rate, whatever we sent;
//   - loss where a queue stood (a drop-tail queue overflowing) cuts the same way; loss of a fifth
//     at any time cuts as well; loss without a queue is the path's own and cuts nothing;
//   - a queue between kHoldMs and kOveruseMs holds the estimate;
//   - no queue lets it grow in proportion to what the path proved: fast from a modest start until
//     the first queue shows (the start), then, after a pause to settle, carefully around the rate
//     where the last queue formed and fast well above it (the path may have widened). Growth past
//     what the path proved is a probe: the first sign of a queue (kProbeExitMs), or arrivals
//     falling behind what was sent, ends it at what the path delivered, before the queue fills;
//   - it only grows while the sender uses most of it: a still screen proves nothing about the path
//     (the sender pads while the start or a recovery wants proof, wants_probe, for a bounded time);
//   - arrivals packed closer than they were sent are a receiver that was held up, not a queue;
//   - a delay that several cuts in a row did not shorten, with nothing lost, is taken for the
//     path's own (a longer route), not a queue, and becomes the base the queue is measured from.
// The viewer is outside input: what it reports is kept by our own clock and by count, so feedback
// that never advances, or comes a thousand times a second, costs bounded memory and work.
// Pure logic on the caller's steady clock (microseconds); one owner calls it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/webrtc/rtp/sent_packet_log.hpp"

namespace molvex_host {

using PacketResult = molvex_platform::webrtc::rtp::PacketResult;

class RateController {
 public:
  static constexpr double kOveruseMs = 25;     // a standing queue this long or more is too long
  static constexpr double kHoldMs = 10;        // ... from this long on the estimate stops growing
  static constexpr double kProbeExitMs = 8;    // the first sign of a queue ends a start or a probe
  static constexpr double kDecrease = 0.85;    // a cut: this share of what the path delivered
  // Bounds on what the viewer's feedback may make us keep.
  static constexpr std::size_t kMaxArrivals = 1024;
  static constexpr std::size_t kMaxLossRecords = 64;
  static constexpr std::int64_t kKeepUs = 1'000'000;      // by our clock
  static constexpr std::int64_t kStartMaxUs = 6'000'000;  // the fast start's longest run
  static constexpr std::int64_t kProbeMaxUs = 3'000'000;  // padding for a recovery, at most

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
  // The standing queue: the least delay over the base among the newest arrivals, ms (none before
  // the first arrival).
  std::optional<double> queue_ms() const { return queue_ms_; }
  // A queue stands now: no repair, and the pacing no faster than the estimate, until it drains.
  bool queue_stands() const { return queue_ms_.value_or(0) > kHoldMs; }
  // What the path delivered over the last 300 ms of arrivals, bit/s, and at what rate those
  // packets had been sent.
  std::optional<double> delivered_bps() const;
  std::optional<double> sent_bps() const;
  // Whether the sender should fill what its content leaves of the estimate with padding: while
  // the fast start has not found the path, and after a cut until back where the queue formed (for
  // a bounded time), a still screen would otherwise prove nothing and leave the estimate where it is.
  bool wants_probe() const;
  // When the last feedback came (none before the first).
  std::optional<std::int64_t> last_feedback_us() const { return last_feedback_us_; }
  // When the path last made it lower the estimate (a queue, loss, or a figure from elsewhere).
  std::optional<std::int64_t> last_decrease_us() const { return last_decrease_us_; }

  // What the feedback costs: entries kept, and entries looked at by the last feedback.
  struct Footprint {
    std::size_t arrivals = 0, loss_records = 0, base_buckets = 0, proven = 0;
    std::size_t last_work = 0;
  };
  Footprint footprint() const;

 private:
  struct Arrival {
    std::int64_t arrival_us = 0;  // the receiver's clock
    std::size_t bytes = 0;
    std::int64_t owd_us = 0;
    std::int64_t send_us = 0;
    std::int64_t fed_us = 0;  // ours: when its feedback came
  };
  struct LossRecord {
    std::int64_t at_us = 0;
    std::uint32_t reported = 0, lost = 0, random = 0;
    std::int64_t first_send_us = 0;
  };
  struct BaseBucket {
    std::int64_t second = 0;
    std::int64_t owd_us = 0;
  };
  struct Proven {
    std::int64_t second = 0;
    double bps = 0;
  };

  void note_base(std::int64_t owd_us, std::int64_t now_us);
  std::int64_t base_owd() const;
  void prune(std::int64_t now_us);
  // The rate at which the newest packets that waited in a queue arrived: the bottleneck's.
  std::optional<double> queued_delivery_bps(std::int64_t base) const;
  double loss_since(std::int64_t send_us) const;
  void grow(double seconds, std::int64_t now_us);
  void decrease_to(double bps, std::int64_t now_us);

  double estimate_;
  double min_bps_, max_bps_;
  bool starting_ = true;
  std::optional<std::int64_t> first_feedback_us_;
  std::optional<std::int64_t> last_feedback_us_;
  std::optional<std::int64_t> last_decrease_us_;
  std::optional<double> last_overuse_bps_;
  std::optional<double> queue_ms_, previous_queue_ms_;
  // No growth before this: the path settles after a cut or the end of a probe.
  std::int64_t settle_until_us_ = 0;
  // Cuts for a queue that has not gone below kHoldMs since: a delay that sending less does not
  // shorten is the path's own (a new route), and becomes its base.
  int cuts_without_relief_ = 0;
  std::deque<BaseBucket> base_;  // least one-way delay per second (our clock), the last kBaseSeconds
  std::deque<Arrival> arrivals_;
  std::deque<LossRecord> losses_;
  // The most the path delivered in each second while the sender used most of the estimate, for
  // the last kBaseSeconds: a delay without loss cuts no lower than half of it, unless the path
  // plainly narrowed (it delivered far less than was sent).
  std::deque<Proven> proven_;
  std::size_t work_ = 0;
};

}  // namespace molvex_host
