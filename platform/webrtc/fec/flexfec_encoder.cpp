/*
 * Turns outgoing media packets into FlexFEC repair packets. protect copies each packet of the
 * media SSRC, with its mutable extensions zeroed, into the current group. It closes the group
 * through flush when the group reaches N packets or when the next sequence number cannot join it.
 * flush decides how many repairs the group gets and calls make_repair for each, which XORs the
 * interleaved members into one repair packet. The FEC sequence number, group base, offsets and
 * copies are the state these calls share, and flush clears the group only after every repair is
 * built.
 */
#include "platform/webrtc/fec/flexfec_encoder.hpp"

#include <algorithm>

#include "platform/webrtc/bytes/byte_reader.hpp"
#include "platform/webrtc/fec/rtp_view.hpp"

namespace molvex_platform::webrtc {

// The same bounds set_protection checks; FEC numbering starts from the configured first sequence
// number.
std::optional<FlexfecEncoder> FlexfecEncoder::create(FlexfecEncoderConfig config) {
  if (config.media_packets < 1 || config.media_packets > kFlexfecMaxMediaPackets) return std::nullopt;
  if (config.repair_packets < 1 || config.repair_packets > config.media_packets) return std::nullopt;
  FlexfecEncoder encoder(std::move(config));
  encoder.next_sequence_number_ = encoder.config_.first_sequence_number;
  return encoder;
}

std::vector<std::vector<std::byte>> FlexfecEncoder::protect(std::span<const std::byte> rtp_packet) {
  std::vector<std::vector<std::byte>> out;
  auto view = parse_rtp(rtp_packet);
  if (!view || view->ssrc != config_.stream.media_ssrc || rtp_packet.size() > kFlexfecMaxPacketBytes) return out;
  auto copy = rtp_with_zeroed_extensions(rtp_packet, config_.stream.mutable_extension_ids);
  if (!copy) return out;
  if (!group_.empty()) {
    // A sequence gap too wide for the mask, or a packet out of order, closes the group early.
    auto offset = static_cast<std::uint16_t>(view->sequence_number - group_base_);
    if (offset <= group_offsets_.back() || offset > kFlexfecMaxOffset) out = flush();
  }
  // For the first packet, or right after a flush, the group starts at this packet, so its offset
  // is 0.
  if (group_.empty()) group_base_ = view->sequence_number;
  group_offsets_.push_back(static_cast<std::uint16_t>(view->sequence_number - group_base_));
  group_.push_back(std::move(*copy));
  // Repair packets carry the timestamp of the newest protected packet.
  last_timestamp_ = view->timestamp;
  if (group_.size() >= config_.media_packets) {
    auto repairs = flush();
    out.insert(out.end(), std::make_move_iterator(repairs.begin()), std::make_move_iterator(repairs.end()));
  }
  return out;
}

bool FlexfecEncoder::set_protection(std::uint32_t media_packets, std::uint32_t repair_packets) {
  if (media_packets < 1 || media_packets > kFlexfecMaxMediaPackets) return false;
  if (repair_packets < 1 || repair_packets > media_packets) return false;
  config_.media_packets = media_packets;
  config_.repair_packets = repair_packets;
  return true;
}

std::vector<std::vector<std::byte>> FlexfecEncoder::flush() {
  std::vector<std::vector<std::byte>> out;
  if (group_.empty()) return out;
  // A full group gets M; a part of one its share of M, rounded up.
  const auto size = static_cast<std::uint32_t>(group_.size());
  // Ceiling of size*M/N: with N 5 and M 2, three packets give (6+4)/5 = 2 repairs and one packet
  // gives (2+4)/5 = 1.
  const std::uint32_t share = (size * config_.repair_packets + config_.media_packets - 1) / config_.media_packets;
  // Never more repairs than packets, so each repair covers at least one member, and never more
  // than M when N was lowered below a larger group.
  const std::uint32_t repairs = std::clamp<std::uint32_t>(share, 1, std::min(config_.repair_packets, size));
  for (std::uint32_t j = 0; j < repairs; ++j) out.push_back(make_repair(j, repairs));
  // Advanced only after make_repair has numbered the repairs from the old value.
  next_sequence_number_ = static_cast<std::uint16_t>(next_sequence_number_ + repairs);
  group_.clear();
  group_offsets_.clear();
  return out;
}

// XOR of the protected packets: first two header bytes, payload length, timestamp, and every byte
// after the fixed 12-byte header (CSRCs, extensions, payload, padding), as libwebrtc computes it.
std::vector<std::byte> FlexfecEncoder::make_repair(std::uint32_t index, std::uint32_t count) const {
  FlexfecHeader header;
  header.protected_ssrc = config_.stream.media_ssrc;
  header.sequence_base = group_base_;
  std::size_t longest = 0;
  std::vector<const std::vector<std::byte>*> members;
  // Stride `count` interleaves the group: with 5 packets and 2 repairs, repair 0 covers indices 0,
  // 2 and 4, and repair 1 covers 1 and 3.
  for (std::size_t i = index; i < group_.size(); i += count) {
    header.offsets.push_back(group_offsets_[i]);
    members.push_back(&group_[i]);
    // Each member passed parse_rtp, so it holds at least the fixed header and this subtraction
    // cannot wrap.
    longest = std::max(longest, group_[i].size() - kRtpHeaderBytes);
  }
  std::size_t header_bytes = flexfec_header_bytes(header.offsets);
  // Sized to the longest member; shorter ones XOR only their own bytes, as if zero-padded, and
  // length recovery restores each true length.
  std::vector<std::byte> packet(kRtpHeaderBytes + header_bytes + longest);
  std::span<std::byte> repair(packet.data() + kRtpHeaderBytes + header_bytes, longest);
  for (const auto* member : members) {
    std::span<const std::byte> m(*member);
    header.recovery_byte0 ^= std::to_integer<std::uint8_t>(m[0]);
    header.recovery_byte1 ^= std::to_integer<std::uint8_t>(m[1]);
    header.length_recovery ^= static_cast<std::uint16_t>(m.size() - kRtpHeaderBytes);
    header.timestamp_recovery ^= bytes::ByteReader(m.subspan(4, 4)).u32();
    for (std::size_t i = kRtpHeaderBytes; i < m.size(); ++i) repair[i - kRtpHeaderBytes] ^= m[i];
  }
  // Version 2 with no padding, extension or CSRC, so the FlexFEC header starts right after the
  // fixed header.
  packet[0] = std::byte{0x80};
  packet[1] = std::byte(config_.stream.payload_type & 0x7f);
  bytes::store_u16(packet, 2, static_cast<std::uint16_t>(next_sequence_number_ + index));
  bytes::store_u32(packet, 4, last_timestamp_);
  bytes::store_u32(packet, 8, config_.stream.fec_ssrc);
  write_flexfec_header(header, std::span<std::byte>(packet).subspan(kRtpHeaderBytes));
  return packet;
}

}  // namespace molvex_platform::webrtc
