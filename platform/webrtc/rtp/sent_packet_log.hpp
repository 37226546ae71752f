#pragma once
// The sender's side of transport-wide congestion control: every packet that leaves is logged under
// its transport-wide sequence number with its send time, size and kind, and each transport-cc
// feedback the receiver sends is turned into one result per logged packet it reports: sent when
// and how large, and arrived when (on the receiver's clock, which only differences make sense of)
// or lost. A rate controller reads queueing delay, delivery rate and loss from these.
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

  SentPacketLog() : slots_(kCapacity) {}
  void on_sent(std::uint16_t transport_sequence, std::int64_t send_us, std::size_t wire_bytes, SentKind kind);
  // The results the feedback reports, in sequence order; each packet is reported at most once
  // (a repeat, or a packet no longer or never logged, is left out).
  std::vector<PacketResult> on_feedback(const TransportFeedback& feedback);

 private:
  struct Slot {
    std::int64_t sequence = -1;  // unwrapped; -1: empty
    std::int64_t send_us = 0;
    std::size_t wire_bytes = 0;
    SentKind kind = SentKind::media;
    bool reported = false;
  };
  std::vector<Slot> slots_;
  SequenceUnwrapper sent_unwrapper_;
  std::optional<std::int64_t> reference_ticks_;  // the receiver's reference time, unwrapped from 24 bits
};

}  // namespace molvex_platform::webrtc::rtp
