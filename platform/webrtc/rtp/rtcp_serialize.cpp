// serialize_rtcp: each packet with its header's length word patched once the body is written.
#include <algorithm>

#include "platform/webrtc/rtp/rtcp_packet.hpp"

namespace molvex_platform::webrtc::rtp {
namespace {

// Starts a packet; returns the offset of its header for finish().
size_t begin(ByteWriter& w, unsigned count, uint8_t pt) {
  // Writes version 2 with the padding bit clear and the count masked to 5 bits. The length stays
  // zero until finish() patches it.
  const size_t at = w.size();
  w.u8(uint8_t(0x80 | (count & 0x1f)));
  w.u8(pt);
  w.u16(0);
  return at;
}

void finish(ByteWriter& w, size_t at) {
  // Pads the packet to a 32-bit multiple, then stores its length in words minus one: a 12-byte PLI
  // gets 2.
  w.zeros((4 - (w.size() - at) % 4) % 4);
  w.patch_u16(at + 2, uint16_t((w.size() - at) / 4 - 1));
}

void write_blocks(ByteWriter& w, const std::vector<ReportBlock>& blocks) {
  for (const auto& b : blocks) {
    w.u32(b.ssrc);
    w.u8(b.fraction_lost);
    // Clamps before masking, so -1 writes as 0xFFFFFF and a larger loss stays at 0x7FFFFF instead
    // of wrapping.
    const int32_t lost = std::clamp<int32_t>(b.cumulative_lost, -0x800000, 0x7fffff);
    w.u24(uint32_t(lost) & 0xffffff);
    w.u32(b.extended_highest_sequence);
    w.u32(b.jitter);
    w.u32(b.last_sr);
    w.u32(b.delay_since_last_sr);
  }
}

// RFC 4585 section 6.2.1: a PID and a bitmask of the 16 sequence numbers after it.
std::vector<std::pair<uint16_t, uint16_t>> pack_nack(const std::vector<uint16_t>& lost) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (uint16_t seq : lost) {
    if (!out.empty()) {
      // Only the last pair's PID is compared, with the difference taken mod 2^16. Example: 10, 12,
      // 30 gives (10, 0x0002) and (30, 0), and 65535 then 1 gives a diff of 2, so bit 1 is set. A
      // repeat of the PID is dropped, and a number before it starts a new pair.
      const uint16_t diff = uint16_t(seq - out.back().first);
      if (diff == 0) continue;
      if (diff <= 16) {
        out.back().second |= uint16_t(1u << (diff - 1));
        continue;
      }
    }
    out.emplace_back(seq, 0);
  }
  return out;
}

void write_one(ByteWriter& w, const SenderReport& sr) {
  // At most 31 blocks fit the count field; more are left for another report.
  const size_t n = std::min<size_t>(sr.reports.size(), 31);
  size_t at = begin(w, unsigned(n), rtcp_type::kSr);
  w.u32(sr.ssrc);
  w.u64(sr.ntp_time);
  w.u32(sr.rtp_timestamp);
  w.u32(sr.packet_count);
  w.u32(sr.octet_count);
  // Only the first n blocks go out, so the RC in the header matches what is written.
  write_blocks(w, {sr.reports.begin(), sr.reports.begin() + long(n)});
  finish(w, at);
}

void write_one(ByteWriter& w, const ReceiverReport& rr) {
  const size_t n = std::min<size_t>(rr.reports.size(), 31);
  size_t at = begin(w, unsigned(n), rtcp_type::kRr);
  w.u32(rr.ssrc);
  write_blocks(w, {rr.reports.begin(), rr.reports.begin() + long(n)});
  finish(w, at);
}

void write_one(ByteWriter& w, const Sdes& sdes) {
  const size_t n = std::min<size_t>(sdes.chunks.size(), 31);
  size_t at = begin(w, unsigned(n), rtcp_type::kSdes);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = sdes.chunks[i];
    const size_t chunk_start = w.size();
    w.u32(c.ssrc);
    // A CNAME longer than 255 bytes is cut to fit its one-byte length.
    const std::string_view cname = std::string_view(c.cname).substr(0, 255);
    w.u8(1);
    w.u8(uint8_t(cname.size()));
    w.text(cname);
    // The null item, then zeros up to the next 32-bit boundary (at least one null byte).
    w.u8(0);
    // Same boundary as the parser counts: SSRC 4 + item 2+5 + null 1 = 12, so no zeros are added.
    w.zeros((4 - (w.size() - chunk_start) % 4) % 4);
  }
  finish(w, at);
}

void write_one(ByteWriter& w, const Bye& bye) {
  const size_t n = std::min<size_t>(bye.ssrcs.size(), 31);
  size_t at = begin(w, unsigned(n), rtcp_type::kBye);
  for (size_t i = 0; i < n; ++i) w.u32(bye.ssrcs[i]);
  // An empty reason writes no length byte; finish() pads whatever the reason leaves.
  if (!bye.reason.empty()) {
    const std::string_view reason = std::string_view(bye.reason).substr(0, 255);
    w.u8(uint8_t(reason.size()));
    w.text(reason);
  }
  finish(w, at);
}

void write_one(ByteWriter& w, const GenericNack& nack) {
  const auto pairs = pack_nack(nack.lost);
  // No sequence numbers means no packet, since an RTPFB NACK with an empty FCI fails to parse.
  if (pairs.empty()) return;
  size_t at = begin(w, 1, rtcp_type::kRtpfb);
  w.u32(nack.sender_ssrc);
  w.u32(nack.media_ssrc);
  for (auto [pid, blp] : pairs) {
    w.u16(pid);
    w.u16(blp);
  }
  finish(w, at);
}

void write_one(ByteWriter& w, const Pli& pli) {
  size_t at = begin(w, 1, rtcp_type::kPsfb);
  w.u32(pli.sender_ssrc);
  w.u32(pli.media_ssrc);
  finish(w, at);
}

void write_one(ByteWriter& w, const Fir& fir) {
  size_t at = begin(w, 4, rtcp_type::kPsfb);
  w.u32(fir.sender_ssrc);
  w.u32(0);  // RFC 5104: the media source field is unused in FIR
  for (const auto& e : fir.entries) {
    w.u32(e.ssrc);
    w.u8(e.sequence);
    w.zeros(3);
  }
  finish(w, at);
}

void write_one(ByteWriter& w, const Remb& remb) {
  size_t at = begin(w, 15, rtcp_type::kPsfb);
  w.u32(remb.sender_ssrc);
  w.u32(0);
  w.text("REMB");
  const size_t n = std::min<size_t>(remb.ssrcs.size(), 255);
  w.u8(uint8_t(n));
  uint64_t mantissa = remb.bitrate_bps;
  unsigned exp = 0;
  // Halves the rate until it fits 18 bits, counting the shifts: 1,000,000 bps becomes mantissa
  // 250000 with exp 2, which reads back exactly; low bits that are shifted out are lost.
  while (mantissa > 0x3ffff) {
    mantissa >>= 1;
    ++exp;
  }
  // A 64-bit rate needs at most 46 shifts, so the exponent always fits its 6 bits.
  w.u24(uint32_t(exp << 18 | mantissa));
  for (size_t i = 0; i < n; ++i) w.u32(remb.ssrcs[i]);
  finish(w, at);
}

void write_one(ByteWriter& w, const TransportFeedback& fb) {
  auto fci = write_transport_feedback_fci(fb);
  // If the feedback body cannot be written, the packet is left out and the rest of the batch still
  // goes.
  if (!fci) return;
  size_t at = begin(w, 15, rtcp_type::kRtpfb);
  w.u32(fb.sender_ssrc);
  w.u32(fb.media_ssrc);
  w.bytes(*fci);
  finish(w, at);
}

void write_one(ByteWriter&, const UnknownRtcp&) {}

}  // namespace

Bytes serialize_rtcp(const RtcpBatch& batch) {
  Bytes out;
  ByteWriter w(out);
  // std::visit picks the write_one overload for each alternative, so packets are appended in batch
  // order.
  for (const auto& packet : batch) std::visit([&](const auto& p) { write_one(w, p); }, packet);
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
