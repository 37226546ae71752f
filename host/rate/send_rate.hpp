#pragma once
// The session's sending rate, and the one owner of the encoder's target: the estimate of what the
// path carries (RateController, fed by the viewer's transport-wide feedback on the network thread)
// split between everything that goes on the wire. The pacing rate is a little above the estimate,
// so a frame leaves quickly but no faster than the path drains it (and no faster than the estimate
// while a queue stands, so the queue drains); resends are paid out of the estimate first, FlexFEC's
// repair packets take their share when on, and the encoder's target is what remains of it (less
// the packets' own headers), never above the preset's ceiling. FlexFEC is on only while loss comes
// without a queue (a lossy path, where repair saves a round trip) and the estimate can afford it;
// loss from a full queue is answered by sending less, never by sending more, and no repair goes
// while a queue stands. The pacer (rtp/pacer.hpp) hears the pacing rate, whether to pad for a probe
// and whether a queue stands (its resend gate).
// Thread-safe (one mutex): the network thread feeds it, the session reads it and sets the ceiling.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "host/rate/rate_control.hpp"
#include "platform/webrtc/rtp/pacer.hpp"
#include "platform/webrtc/sdp/features.hpp"

namespace molvex_host {

using FecParams = molvex_platform::webrtc::sdp::FecParams;

struct SendRateSnapshot {
  std::uint32_t estimate = 0;  // what the path carries, bit/s on the wire
  std::uint32_t target = 0;    // the encoder's target, bit/s
  std::uint32_t pacing = 0;    // the pacing rate, bit/s on the wire
  std::uint32_t resend_bps = 0;
  std::optional<FecParams> fec;
  bool starting = true;
  bool probing = false;
  // The path held the rate down lately: below the ceiling for want of room, not of content.
  bool path_limited = false;
  std::optional<std::int64_t> last_feedback_us;
  double loss = 0, random_loss = 0;  // on the path, before any repair: over the last second
  std::optional<double> queue_ms;
};

// Where the split goes. Each is optional (tests leave some out).
struct SendRateSinks {
  std::shared_ptr<molvex_platform::webrtc::rtp::Pacer> pacer;  // pacing, probes, the resend gate
  std::function<void(std::uint32_t)> target;                   // the encoder's target
  std::function<void(std::optional<FecParams>)> fec;            // none: repair off
  std::function<bool()> fec_agreed;  // whether the viewer takes a repair stream (unset: yes)
};

class SendRate {
 public:
  static constexpr std::uint32_t kStartBps = 1'500'000;  // on the wire, before anything is known
  static constexpr std::uint32_t kMinBps = 200'000;      // the estimate's floor
  static constexpr std::uint32_t kMinTargetBps = 150'000;
  static constexpr double kPacingFactor = 1.1;  // 1.0 while a queue stands
  // The estimate may grow past what the ceiling needs on the wire, up to this many times it, where
  // the path proves it (the content using at least half of it): the pacing rate follows, so a large
  // frame leaves a fast path quickly instead of at the ceiling's own rate. Padding never goes past
  // the ceiling's need.
  static constexpr double kHeadroom = 2.0;
  // A decrease this recent means the path is what holds the target below the ceiling.
  static constexpr std::int64_t kPathLimitedUs = 20'000'000;
  // The share of a packet's wire size that is the encoder's (the rest: RTP header and extensions,
  // SRTP tag, UDP and IP), for the 1200-byte packets that carry nearly all of the video.
  static constexpr double kPayloadShare = 0.93;

  // `fec_limit`: the strongest protection allowed (the host's setting), none: never on.
  SendRate(std::uint32_t ceiling, std::optional<FecParams> fec_limit, SendRateSinks sinks, std::int64_t now_us);

  void on_feedback(std::span<const PacketResult> results, std::int64_t now_us);
  // The preset's ceiling changed: the path's estimate stays, the target follows the new ceiling.
  void set_ceiling(std::uint32_t ceiling, std::int64_t now_us);
  // A target decided elsewhere (receiver reports when the peer sends no transport-wide feedback):
  // the estimate becomes what that target needs on the wire.
  void set_target(std::uint32_t target, std::int64_t now_us);
  // The viewer keeps asking for key frames: everything down by this factor.
  void cut(double factor, std::int64_t now_us);
  // Publishes the current split again (after the sinks' owners reset their own copies).
  void republish(std::int64_t now_us);

  SendRateSnapshot snapshot() const;
  std::uint32_t ceiling() const;

  // The split of `estimate` given what resends took: the pacing rate and the target.
  static std::uint32_t target_of(std::uint32_t estimate, double resend_bps, std::optional<FecParams> fec,
                                 std::uint32_t ceiling);
  static std::uint32_t wire_of(std::uint32_t target, std::optional<FecParams> fec);
  // The repair FlexFEC gets for a random loss, within the limit; none below 1 %.
  static std::optional<FecParams> fec_for(double random_loss, FecParams limit);

 private:
  void publish(std::int64_t now_us, bool force);  // under the lock
  void update_resend_rate(std::int64_t now_us);   // under the lock
  void choose_fec(std::int64_t now_us);           // under the lock

  mutable std::mutex mutex_;
  RateController controller_;
  std::uint32_t ceiling_;
  std::optional<FecParams> fec_limit_;
  SendRateSinks sinks_;
  std::optional<FecParams> fec_;
  std::int64_t fec_wanted_until_us_ = 0;
  double resend_bps_ = 0;
  std::uint64_t resend_bytes_seen_ = 0;
  std::int64_t resend_since_us_ = 0;
  std::uint32_t published_target_ = 0, published_pacing_ = 0;
  std::optional<FecParams> published_fec_;
  bool published_probe_ = false, published_standing_ = false;
  bool published_ = false;
  std::int64_t next_line_us_ = 0;  // the once-a-second debug line
};

}  // namespace molvex_host
