/*
 * Encodes and decodes the two DCEP messages in network byte order. An ACK is its type byte alone.
 * An OPEN is the type, the channel type, the priority (16 bits), the reliability (32 bits), the
 * label and protocol lengths (16 bits each), then the label and protocol bytes. dcep_open_for and
 * init_from_dcep map between an OPEN and DataChannelInit.
 */
#include "platform/webrtc/sctp/dcep.hpp"

#include "core/base/utf8_check.hpp"
#include "platform/webrtc/bytes/byte_reader.hpp"

namespace molvex_platform::webrtc {
namespace {

// Accepts exactly the six DcepChannelType values: the kinds 0x00, 0x01 and 0x02, each with or
// without the unordered bit 0x80.
bool known_channel_type(std::uint8_t type) {
  switch (type) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82:
      return true;
    default:
      return false;
  }
}

// Big-endian: 0x1234 becomes 0x12 then 0x34.
void put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

void put32(std::vector<std::byte>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

void put_text(std::vector<std::byte>& out, const std::string& text) {
  for (char c : text) out.push_back(std::byte(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<DcepMessage> parse_dcep(std::span<const std::byte> data) {
  bytes::ByteReader reader(data);
  std::uint8_t type = reader.u8();
  if (!reader.ok()) return std::nullopt;
  if (type == kDcepAck) return DcepAckMessage{};
  if (type != kDcepOpen) return std::nullopt;
  std::uint8_t channel_type = reader.u8();
  DcepOpen open;
  open.priority = reader.u16();
  open.reliability = reader.u32();
  std::uint16_t label_length = reader.u16();
  std::uint16_t protocol_length = reader.u16();
  open.label = reader.text(label_length);
  open.protocol = reader.text(protocol_length);
  // Reader failure is checked once, after every field is read, together with the channel type, so
  // a short buffer and an unknown type both give none.
  if (!reader.ok() || !known_channel_type(channel_type)) return std::nullopt;
  if (!molvex_core::is_valid_utf8(open.label) || !molvex_core::is_valid_utf8(open.protocol)) return std::nullopt;
  open.channel_type = static_cast<DcepChannelType>(channel_type);
  return open;
}

std::vector<std::byte> write_dcep(const DcepMessage& message) {
  std::vector<std::byte> out;
  if (std::holds_alternative<DcepAckMessage>(message)) {
    out.push_back(std::byte(kDcepAck));
    return out;
  }
  const auto& open = std::get<DcepOpen>(message);
  out.push_back(std::byte(kDcepOpen));
  out.push_back(std::byte(static_cast<std::uint8_t>(open.channel_type)));
  put16(out, open.priority);
  put32(out, open.reliability);
  // The casts keep only the low 16 bits; create_channel refuses labels or protocols above 0xffff
  // bytes, so the channels it makes fit.
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  put_text(out, open.label);
  put_text(out, open.protocol);
  return out;
}

DcepOpen dcep_open_for(const std::string& label, const DataChannelInit& init) {
  DcepOpen open;
  std::uint8_t unordered = init.ordered ? 0x00 : 0x80;
  std::uint8_t kind = 0x00;
  // maxRetransmits wins when both are set. Unordered with 3 retransmits gives type 0x81 and
  // reliability 3, and neither option gives 0x00 with reliability 0.
  if (init.max_retransmits) {
    kind = 0x01;
    open.reliability = *init.max_retransmits;
  } else if (init.max_packet_life_time_ms) {
    kind = 0x02;
    open.reliability = *init.max_packet_life_time_ms;
  }
  open.channel_type = static_cast<DcepChannelType>(unordered | kind);
  open.priority = init.priority;
  open.label = label;
  open.protocol = init.protocol;
  return open;
}

DataChannelInit init_from_dcep(const DcepOpen& open) {
  auto type = static_cast<std::uint8_t>(open.channel_type);
  DataChannelInit init;
  init.ordered = (type & 0x80) == 0;
  // Browsers cap both values at 65535 when they create a channel; a larger one from the wire is
  // clamped rather than refused.
  std::uint16_t value = open.reliability > 0xffff ? 0xffff : static_cast<std::uint16_t>(open.reliability);
  // Masking off the unordered bit picks the kind: type 0x82 with reliability 70000 yields an
  // unordered channel with max_packet_life_time_ms 65535. The label is not part of
  // DataChannelInit.
  if ((type & 0x7f) == 0x01) init.max_retransmits = value;
  if ((type & 0x7f) == 0x02) init.max_packet_life_time_ms = value;
  init.protocol = open.protocol;
  init.priority = open.priority;
  return init;
}

}  // namespace molvex_platform::webrtc
