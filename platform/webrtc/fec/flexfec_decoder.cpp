/*
 * Rebuilds lost packets of one protected media SSRC from FlexFEC repair packets. receive() files
 * media packets into media_, keyed by a 64-bit unwrapped sequence number and with the mutable
 * extensions zeroed so the XOR matches the sender. It files repair packets into repairs_ with
 * their protected sequence numbers resolved. recover_all then rebuilds every packet that is the
 * only one a repair still lacks, and trim bounds both stores. Only media packets move newest_, the
 * anchor for unwrapping.
 */
#include "platform/webrtc/fec/flexfec_decoder.hpp"

#include <algorithm>

#include "platform/webrtc/bytes/byte_reader.hpp"
#include "platform/webrtc/fec/rtp_view.hpp"

namespace molvex_platform::webrtc {

// Picks the 64-bit value nearest newest_, within ±32768. For example, with newest_ 65535, sequence
// 2 gives delta +3 and so 65538, while 65530 gives delta -5 and stays 65530. Before any media
// arrives, a non-advancing call returns the raw number.
std::int64_t FlexfecDecoder::unwrap(std::uint16_t sequence_number, bool advance) {
  if (!newest_) {
    if (!advance) return sequence_number;
    newest_ = sequence_number;
    return *newest_;
  }
  auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence_number - (*newest_ & 0xffff)));
  std::int64_t value = *newest_ + delta;
  if (advance && value > *newest_) newest_ = value;
  return value;
}

// Returns only the rebuilt packets. A packet of any other SSRC returns empty before recovery or
// trimming.
std::vector<std::vector<std::byte>> FlexfecDecoder::receive(std::span<const std::byte> rtp_packet) {
  std::vector<std::vector<std::byte>> out;
  auto view = parse_rtp(rtp_packet);
  if (!view) return out;
  if (view->ssrc == stream_.media_ssrc) {
    on_media(rtp_packet, view->sequence_number);
  } else if (view->ssrc == stream_.fec_ssrc && view->payload_type == stream_.payload_type) {
    on_repair(rtp_packet, view->header_bytes, view->padding_bytes);
  } else {
    return out;
  }
  recover_all(out);
  trim();
  return out;
}

bool FlexfecDecoder::was_recovered(std::uint16_t sequence_number) const {
  if (!newest_) return false;
  auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence_number - (*newest_ & 0xffff)));
  auto it = media_.find(*newest_ + delta);
  return it != media_.end() && it->second.recovered;
}

void FlexfecDecoder::on_media(std::span<const std::byte> packet, std::uint16_t sequence_number) {
  std::int64_t key = unwrap(sequence_number, true);
  if (media_.count(key)) return;  // a duplicate, or the late original of one we rebuilt
  auto copy = rtp_with_zeroed_extensions(packet, stream_.mutable_extension_ids);
  // When no copy can be made, nothing is stored, and repairs keep treating this number as missing.
  if (copy) media_[key] = {std::move(*copy), false};
}

void FlexfecDecoder::on_repair(std::span<const std::byte> packet, std::size_t header_bytes,
                               std::size_t padding_bytes) {
  auto payload = packet.subspan(header_bytes, packet.size() - header_bytes - padding_bytes);
  ++counters_.repair_packets;
  auto header = parse_flexfec_header(payload);
  // A repair payload longer than 1488 bytes (1500 minus the 12-byte RTP header) cannot rebuild a
  // packet libwebrtc would accept.
  if (!header || header->protected_ssrc != stream_.media_ssrc ||
      payload.size() - header->header_bytes > kFlexfecMaxPacketBytes - kRtpHeaderBytes) {
    ++counters_.malformed_dropped;
    return;
  }
  Repair repair;
  // The base is unwrapped without advancing, so a repair never moves newest_. For example, base
  // 65534 with offsets 0 and 3 protects 65534 and 65537 when newest_ is near there.
  std::int64_t base = unwrap(header->sequence_base, false);
  for (std::uint16_t offset : header->offsets) repair.protects.push_back(base + offset);
  auto rest = payload.subspan(header->header_bytes);
  repair.payload.assign(rest.begin(), rest.end());
  repair.header = std::move(*header);
  repairs_.push_back(std::move(repair));
}

// Rebuilding one packet can complete another repair, so go round until nothing changes.
void FlexfecDecoder::recover_all(std::vector<std::vector<std::byte>>& out) {
  bool progress = true;
  while (progress) {
    progress = false;
    for (auto it = repairs_.begin(); it != repairs_.end();) {
      std::optional<std::int64_t> missing;
      std::size_t missing_count = 0;
      for (std::int64_t seq : it->protects)
        if (!media_.count(seq)) {
          missing = seq;
          ++missing_count;
        }
      // A repair missing two or more packets waits for more media. Any other repair is used at
      // most once and then erased, whether it rebuilt a packet, failed, or had nothing left to
      // recover.
      if (missing_count > 1) {
        ++it;
        continue;
      }
      if (missing_count == 1) {
        if (auto packet = rebuild(*it, *missing)) {
          auto key = *missing;
          auto stored = rtp_with_zeroed_extensions(*packet, stream_.mutable_extension_ids);
          // The stored copy is zeroed like received media so later XORs match, while out receives
          // the rebuilt bytes unchanged.
          media_[key] = {stored ? std::move(*stored) : *packet, true};
          out.push_back(std::move(*packet));
          ++counters_.recovered;
          progress = true;
        } else {
          ++counters_.malformed_dropped;
        }
      }
      it = repairs_.erase(it);
    }
  }
}

// XORing every other member's first two bytes, payload length, timestamp and payload into the
// recovery fields leaves the missing packet's values. For example, a length_recovery of 0x0104 XOR
// a member's 256 (0x0100) gives 4 payload bytes.
std::optional<std::vector<std::byte>> FlexfecDecoder::rebuild(const Repair& repair, std::int64_t missing) const {
  std::uint8_t byte0 = repair.header.recovery_byte0;
  std::uint8_t byte1 = repair.header.recovery_byte1;
  std::uint16_t length = repair.header.length_recovery;
  std::uint32_t timestamp = repair.header.timestamp_recovery;
  std::vector<std::byte> payload = repair.payload;
  for (std::int64_t seq : repair.protects) {
    if (seq == missing) continue;
    // Every other member is present, since recover_all calls this only when exactly one is
    // missing.
    std::span<const std::byte> m(media_.at(seq).bytes);
    byte0 ^= std::to_integer<std::uint8_t>(m[0]);
    byte1 ^= std::to_integer<std::uint8_t>(m[1]);
    length ^= static_cast<std::uint16_t>(m.size() - kRtpHeaderBytes);
    timestamp ^= bytes::ByteReader(m.subspan(4, 4)).u32();
    // The encoder sizes a repair to its longest member: a shorter one cannot have covered this.
    if (m.size() - kRtpHeaderBytes > payload.size()) return std::nullopt;
    for (std::size_t i = kRtpHeaderBytes; i < m.size(); ++i) payload[i - kRtpHeaderBytes] ^= m[i];
  }
  if (length + kRtpHeaderBytes > kFlexfecMaxPacketBytes) return std::nullopt;
  // The repair payload is as long as the longest member, so this cuts the zero tail down to the
  // recovered length.
  payload.resize(length);
  std::vector<std::byte> packet(kRtpHeaderBytes + payload.size());
  // Setting bit 7 and clearing bit 6 forces version 2 whatever the XOR left. P, X and CC come from
  // byte0, so 0x00 becomes 0x80.
  packet[0] = std::byte((byte0 | 0x80) & 0xbf);  // version 2
  packet[1] = std::byte(byte1);
  bytes::store_u16(packet, 2, static_cast<std::uint16_t>(missing & 0xffff));
  bytes::store_u32(packet, 4, timestamp);
  bytes::store_u32(packet, 8, stream_.media_ssrc);
  std::copy(payload.begin(), payload.end(), packet.begin() + kRtpHeaderBytes);
  // A repair built from wrong inputs yields bytes that do not even parse; never pass those on.
  if (!parse_rtp(packet)) return std::nullopt;
  return packet;
}

// media_ is ordered by key, so begin() is the oldest. A repair that covers anything older than the
// window can never complete, and beyond that the oldest repairs go first.
void FlexfecDecoder::trim() {
  while (media_.size() > kMediaWindow) media_.erase(media_.begin());
  if (!newest_) return;
  std::int64_t oldest_useful = *newest_ - static_cast<std::int64_t>(kMediaWindow);
  repairs_.remove_if([&](const Repair& repair) {
    return std::any_of(repair.protects.begin(), repair.protects.end(),
                       [&](std::int64_t seq) { return seq < oldest_useful; });
  });
  while (repairs_.size() > kMaxPendingRepairs) repairs_.pop_front();
}

}  // namespace molvex_platform::webrtc
