#pragma once
// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK, sent
// on the channel's own stream with PPID 50. Parsing takes the peer's bytes and never throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/webrtc/sctp/data_channel.hpp"

namespace molvex_platform::webrtc {

// Payload protocol identifiers (RFC 8831 section 8). The two "empty" forms carry one ignored byte,
// because SCTP cannot send a message of length zero.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kDcepAck = 0x02;
inline constexpr std::uint8_t kDcepOpen = 0x03;

// Channel types of DATA_CHANNEL_OPEN; the 0x80 bit means unordered.
enum class DcepChannelType : std::uint8_t {
  reliable = 0x00,
  reliable_unordered = 0x80,
  partial_reliable_rexmit = 0x01,
  partial_reliable_rexmit_unordered = 0x81,
  partial_reliable_timed = 0x02,
  partial_reliable_timed_unordered = 0x82,
};

struct DcepOpen {
  DcepChannelType channel_type = DcepChannelType::reliable;
  std::uint16_t priority = 256;  // "normal" in RFC 8832 section 5.1
  std::uint32_t reliability = 0;  // retransmissions or lifetime in ms, by channel type
  std::string label;
  std::string protocol;
};
struct DcepAckMessage {};
using DcepMessage = std::variant<DcepOpen, DcepAckMessage>;

// None for anything malformed: unknown message or channel type, lengths past the end, a label or
// protocol that is not UTF-8.
std::optional<DcepMessage> parse_dcep(std::span<const std::byte> data);
std::vector<std::byte> write_dcep(const DcepMessage& message);

DcepOpen dcep_open_for(const std::string& label, const DataChannelInit& init);
DataChannelInit init_from_dcep(const DcepOpen& open);

}  // namespace molvex_platform::webrtc
