#pragma once
// RTCP compound packets (RFC 3550, RFC 4585, RFC 5104, RFC 5506 reduced size), parsed once into
// a batch that every handler reads.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/webrtc/rtp/rtp_packet.hpp"
#include "platform/webrtc/rtp/transport_feedback.hpp"

namespace molvex_platform::webrtc::rtp {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;  // RTP clock units
  uint32_t last_sr = 0;  // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // NTP format: seconds since 1900 << 32 | fraction
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesChunk {
  uint32_t ssrc = 0;
  std::string cname;  // other items are read past and dropped
  bool operator==(const SdesChunk&) const = default;
};
struct Sdes {
  std::vector<SdesChunk> chunks;
  bool operator==(const Sdes&) const = default;
};

struct Bye {
  std::vector<uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Bye&) const = default;
};

struct GenericNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> lost;  // every sequence number the PID/BLP pairs name, in wire order
  bool operator==(const GenericNack&) const = default;
};

struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const Pli&) const = default;
};

struct Fir {
  struct Entry {
    uint32_t ssrc = 0;
    uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
  bool operator==(const Fir&) const = default;
};

struct Remb {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate_bps = 0;
  std::vector<uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

// Any other packet type or format, so a handler can tell it was there.
struct UnknownRtcp {
  uint8_t packet_type = 0;
  uint8_t count = 0;  // RC or FMT field
  bool operator==(const UnknownRtcp&) const = default;
};

using RtcpPacket =
    std::variant<SenderReport, ReceiverReport, Sdes, Bye, GenericNack, Pli, Fir, Remb, TransportFeedback, UnknownRtcp>;
using RtcpBatch = std::vector<RtcpPacket>;

namespace rtcp_type {
inline constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpfb = 205, kPsfb = 206;
}

// Nothing when the compound's framing is broken (version, a length past the end, padding on a
// packet that is not last): RFC 3550 section 6.4 has the whole compound dropped then. A
// well-framed packet whose body does not fit its type is left out of the batch.
std::optional<RtcpBatch> parse_rtcp(ByteView data);

// Writes each packet in order (UnknownRtcp entries are skipped); NACK lists are packed into
// PID/BLP pairs. Values a field cannot carry are clamped (cumulative lost to 24 bits signed).
Bytes serialize_rtcp(const RtcpBatch& batch);

// True for the packet types a key-frame request reader wants.
bool is_keyframe_request(const RtcpPacket& packet);

}  // namespace molvex_platform::webrtc::rtp
