#pragma once
// Transport-wide congestion control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01
// section 3.1): RTPFB, FMT 15. Parsed into one entry per reported sequence number.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/rtp_packet.hpp"

namespace molvex_platform::webrtc::rtp {

struct TransportFeedback {
  struct Packet {
    uint16_t sequence_number = 0;
    bool received = false;
    int64_t delta_us = 0;  // arrival minus the previous received packet's (or the reference time), 250 us steps
    bool operator==(const Packet&) const = default;
  };
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  int32_t reference_time_64ms = 0;  // 24-bit signed, in multiples of 64 ms
  uint8_t feedback_count = 0;
  std::vector<Packet> packets;  // base_sequence onward, packet status count entries

  bool operator==(const TransportFeedback&) const = default;
};

inline constexpr int64_t kTwccDeltaTickUs = 250;
inline constexpr int64_t kTwccReferenceTickUs = 64000;

// `fci`: the bytes after the media SSRC. Nothing when the chunks, deltas or counts do not fit.
// More statuses than this in one feedback packet are refused: 16 384 packets is far beyond any
// feedback interval at our bit rates.
inline constexpr size_t kMaxFeedbackStatuses = 16384;
std::optional<TransportFeedback> parse_transport_feedback(uint32_t sender_ssrc, uint32_t media_ssrc, ByteView fci);

// The FCI of `feedback` (padded to a 32-bit boundary). Nothing when a delta is not a multiple of
// 250 us or outside the signed 16-bit range of ticks, or there are no packets.
std::optional<Bytes> write_transport_feedback_fci(const TransportFeedback& feedback);

}  // namespace molvex_platform::webrtc::rtp
