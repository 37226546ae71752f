#pragma once
// The sender's side of transport-wide congestion control: every packet that leaves is logged under
// its transport-wide sequence number with its send time, size and kind, and each transport-cc
// feedback the receiver sends is turned into one result per logged packet it reports: sent when
// and how large, and arrived when (on the receiver's clock, which only differences make sense of)
// or lost. A rate controller reads queueing delay, delivery rate and loss from these.
// The receiver is outside input: what it may make us read is bounded by what we sent. Each packet
// is reported at most once as lost and once as arrived; the statuses a feedback may carry are paid
// from an allowance that every packet sent tops up by a few, so feedback claiming far more packets
// than left (a flood of run-length chunks, the same losses again and again) is refused whole; and
// a feedback's statuses are read only where the log still holds packets.
// Not thread-safe: the media session calls it under its pipeline lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/send_budget.hpp"
#include "platform/webrtc/rtp/sequence_unwrapper.hpp"
#include "platform/webrtc/rtp/transport_feedback.hpp"

namespace molvex_platform::webrtc::rtp {

struct PacketResult {
  std::int64_t send_us = 0;  // our monotonic clock
  std::size_t wire_bytes = 0;
  SentKind kind = SentKind::media;
  std::optional<std::int64_t> arrival_us;  // the receiver's clock; none: reported lost
};

class SentPacketLog {
 public:
  // About two seconds of 20 Mbit/s; feedback for anything older is not worth reading.
  static constexpr std::size_t kCapacity = 4096;
  // Statuses a receiver may report for each packet sent (its first report, a late arrival after a
  // loss, and room for repeats), and the most the allowance holds.
  static constexpr std::size_t kStatusesPerPacket = 4;
  static constexpr std::size_t kMostAllowance = 2 * kCapacity;

  SentPacketLog() : slots_(kCapacity) {}
  void on_sent(std::uint16_t transport_sequence, std::int64_t send_us, std::size_t wire_bytes, SentKind kind);
  // The results the feedback reports, in sequence order; each packet is reported at most once as
  // lost and once as arrived (a repeat, or a packet no longer or never logged, is left out). Nothing
  // for a feedback the allowance does not cover.
  std::vector<PacketResult> on_feedback(const TransportFeedback& feedback);

  // What feedback cost: statuses looked at, and feedback refused for want of allowance.
  std::uint64_t statuses_read() const { return statuses_read_; }
  std::uint64_t refused() const { return refused_; }

 private:
  struct Slot {
    std::int64_t sequence = -1;  // unwrapped; -1: empty
    std::int64_t send_us = 0;
    std::size_t wire_bytes = 0;
    SentKind kind = SentKind::media;
    bool arrived = false;
    bool lost = false;  // reported lost once: a later arrival is still taken, another loss is not
  };
  std::vector<Slot> slots_;
  SequenceUnwrapper sent_unwrapper_;
  std::optional<std::int64_t> reference_ticks_;  // the receiver's reference time, unwrapped from 24 bits
  std::size_t allowance_ = kCapacity;
  std::uint64_t statuses_read_ = 0, refused_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
