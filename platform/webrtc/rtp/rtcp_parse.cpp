// parse_rtcp: compound framing first, then each packet's body through its own bounded reader.
#include "platform/webrtc/rtp/rtcp_packet.hpp"

#include <bit>

namespace molvex_platform::webrtc::rtp {
namespace {

// Each report block is 24 bytes: the SSRC, fraction lost, a 24-bit cumulative loss, then four
// 32-bit words.
constexpr size_t kReportBlockSize = 24;

// Copies bit 23 into the top byte so the 24-bit two's-complement loss becomes an int32: 0xFFFFFF
// reads as -1, while 0x7FFFFF stays 8388607.
int32_t sign_extend_24(uint32_t v) { return (v & 0x800000) ? int32_t(v | 0xff000000u) : int32_t(v); }

std::optional<std::vector<ReportBlock>> read_blocks(ByteReader& r, unsigned count) {
  // Checks that all `count` blocks fit before reading any, so an RC larger than the body drops the
  // packet. Bytes left after the blocks are not read.
  if (r.remaining() < count * kReportBlockSize) return std::nullopt;
  std::vector<ReportBlock> out(count);
  for (auto& b : out) {
    b.ssrc = r.u32();
    b.fraction_lost = r.u8();
    b.cumulative_lost = sign_extend_24(r.u24());
    b.extended_highest_sequence = r.u32();
    b.jitter = r.u32();
    b.last_sr = r.u32();
    b.delay_since_last_sr = r.u32();
  }
  return out;
}

// `count` is the header's RC field. The fixed sender info is read first, and a short body shows up
// once in ok().
std::optional<RtcpPacket> parse_sr(ByteReader& r, unsigned count) {
  SenderReport sr;
  sr.ssrc = r.u32();
  sr.ntp_time = r.u64();
  sr.rtp_timestamp = r.u32();
  sr.packet_count = r.u32();
  sr.octet_count = r.u32();
  if (!r.ok()) return std::nullopt;
  auto blocks = read_blocks(r, count);
  if (!blocks) return std::nullopt;
  sr.reports = std::move(*blocks);
  return sr;
}

std::optional<RtcpPacket> parse_rr(ByteReader& r, unsigned count) {
  ReceiverReport rr;
  rr.ssrc = r.u32();
  if (!r.ok()) return std::nullopt;
  auto blocks = read_blocks(r, count);
  if (!blocks) return std::nullopt;
  rr.reports = std::move(*blocks);
  return rr;
}

// RFC 3550 section 6.5: each chunk is an SSRC and items up to a null item, padded to 32 bits.
std::optional<RtcpPacket> parse_sdes(ByteReader& r, unsigned count) {
  Sdes sdes;
  for (unsigned i = 0; i < count; ++i) {
    // The start is kept so that the padding is measured from this chunk's SSRC.
    const size_t chunk_start = r.position();
    SdesChunk chunk{r.u32(), {}};
    for (;;) {
      // Item type 0 ends the chunk. Type 1 is the CNAME; other items are read past. When several
      // CNAME items appear, the last one is kept.
      uint8_t type = r.u8();
      if (!r.ok()) return std::nullopt;
      if (type == 0) break;
      uint8_t len = r.u8();
      auto text = r.text(len);
      if (!r.ok()) return std::nullopt;
      if (type == 1) chunk.cname = std::move(text);
    }
    const size_t used = r.position() - chunk_start;
    // Skips to the next 32-bit boundary of the chunk: SSRC 4 + a 5-byte CNAME item 7 + the null
    // byte 1 is 12 bytes, so nothing is skipped; with a 6-byte CNAME 13 bytes are used and 3 are
    // skipped.
    r.skip((4 - used % 4) % 4);
    if (!r.ok()) return std::nullopt;
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

std::optional<RtcpPacket> parse_bye(ByteReader& r, unsigned count) {
  Bye bye;
  for (unsigned i = 0; i < count; ++i) bye.ssrcs.push_back(r.u32());
  if (!r.ok()) return std::nullopt;
  // Anything after the SSRC list is a length-prefixed reason; the padding after it is left unread.
  if (r.remaining() > 0) {
    uint8_t len = r.u8();
    bye.reason = r.text(len);
    if (!r.ok()) return std::nullopt;
  }
  return bye;
}

// For feedback packets the header's count field is the FMT.
std::optional<RtcpPacket> parse_rtpfb(ByteReader& r, unsigned fmt) {
  const uint32_t sender = r.u32();
  const uint32_t media = r.u32();
  if (!r.ok()) return std::nullopt;
  if (fmt == 1) {  // generic NACK, RFC 4585 section 6.2.1
    // The FCI must be a nonempty whole number of 4-byte PID/BLP pairs.
    if (r.remaining() == 0 || r.remaining() % 4 != 0) return std::nullopt;
    GenericNack nack{sender, media, {}};
    while (r.remaining() > 0) {
      const uint16_t pid = r.u16();
      const uint16_t blp = r.u16();
      nack.lost.push_back(pid);
      // Bit i of BLP names pid+i+1, wrapping at 16 bits: pid 65535 with BLP 0x0001 gives 65535 and
      // 0.
      for (unsigned bit = 0; bit < 16; ++bit)
        if (blp & (1u << bit)) nack.lost.push_back(uint16_t(pid + bit + 1));
    }
    return nack;
  }
  if (fmt == 15) {
    // Everything after the two SSRCs goes to the transport-feedback parser; if that fails, only
    // this packet is dropped.
    auto fb = parse_transport_feedback(sender, media, r.bytes(r.remaining()));
    if (!fb) return std::nullopt;
    return *fb;
  }
  return UnknownRtcp{rtcp_type::kRtpfb, uint8_t(fmt)};
}

std::optional<RtcpPacket> parse_psfb(ByteReader& r, unsigned fmt) {
  const uint32_t sender = r.u32();
  const uint32_t media = r.u32();
  if (!r.ok()) return std::nullopt;
  // PLI has no FCI; any bytes after the SSRCs are ignored.
  if (fmt == 1) return Pli{sender, media};
  if (fmt == 4) {  // FIR, RFC 5104 section 4.3.1
    // Each FIR entry is 8 bytes: an SSRC, a sequence number and three skipped reserved bytes.
    if (r.remaining() == 0 || r.remaining() % 8 != 0) return std::nullopt;
    Fir fir{sender, {}};
    while (r.remaining() > 0) {
      Fir::Entry e;
      e.ssrc = r.u32();
      e.sequence = r.u8();
      r.skip(3);
      fir.entries.push_back(e);
    }
    return fir;
  }
  if (fmt == 15) {  // application layer feedback: REMB (draft-alvestrand-rmcat-remb-03) when so tagged
    auto id = r.bytes(4);
    if (r.ok() && id.size() == 4 && id[0] == std::byte{'R'} && id[1] == std::byte{'E'} && id[2] == std::byte{'M'} &&
        id[3] == std::byte{'B'}) {
      Remb remb;
      remb.sender_ssrc = sender;
      const uint8_t num = r.u8();
      const uint32_t exp_mantissa = r.u24();
      // The top 6 bits are the exponent and the low 18 bits the mantissa: 0x0C0000 | 1000 gives
      // exp 3 and mantissa 1000, so 8000 bps.
      const unsigned exp = exp_mantissa >> 18;
      const uint64_t mantissa = exp_mantissa & 0x3ffff;
      // An 18-bit mantissa shifted by up to 63 can pass 64 bits: such rates saturate at the largest
      // one both 64 bits and the REMB fields can carry.
      const unsigned width = mantissa == 0 ? 0 : unsigned(std::bit_width(mantissa));
      // For example, mantissa 0x3ffff has width 18: exp 46 makes 64 bits and is exact, while exp
      // 47 makes 65 and saturates.
      remb.bitrate_bps = width + exp > 64 ? (uint64_t{0x3ffff} << 46) : (mantissa << exp);
      for (unsigned i = 0; i < num; ++i) remb.ssrcs.push_back(r.u32());
      if (!r.ok()) return std::nullopt;
      return remb;
    }
  }
  // A psfb of another FMT, or FMT 15 without the REMB tag, is kept as UnknownRtcp.
  return UnknownRtcp{rtcp_type::kPsfb, uint8_t(fmt)};
}

}  // namespace

std::optional<RtcpBatch> parse_rtcp(ByteView data) {
  RtcpBatch batch;
  ByteReader outer(data);
  if (data.empty()) return std::nullopt;
  while (outer.remaining() > 0) {
    const uint8_t b0 = outer.u8();
    const uint8_t pt = outer.u8();
    const size_t length_words = outer.u16();
    // The length counts 32-bit words after the 4-byte header. The ok() check below catches a
    // length past the end.
    auto body = outer.bytes(length_words * 4);
    if (!outer.ok() || (b0 >> 6) != 2) return std::nullopt;
    // The low 5 bits are RC for reports, SC for SDES and BYE, and FMT for feedback.
    const unsigned count = b0 & 0x1f;
    if (b0 & 0x20) {
      // Padding only on the last packet of a compound (RFC 3550 section 6.4.1).
      if (outer.remaining() != 0 || body.empty()) return std::nullopt;
      // The last byte counts the padding, itself included; 0, or more than the body, fails the
      // whole compound.
      const size_t pad = std::to_integer<size_t>(body.back());
      if (pad == 0 || pad > body.size()) return std::nullopt;
      body = body.first(body.size() - pad);
    }
    // Each body gets its own reader, so a type's reader never runs into the next packet.
    ByteReader r(body);
    std::optional<RtcpPacket> packet;
    switch (pt) {
      case rtcp_type::kSr: packet = parse_sr(r, count); break;
      case rtcp_type::kRr: packet = parse_rr(r, count); break;
      case rtcp_type::kSdes: packet = parse_sdes(r, count); break;
      case rtcp_type::kBye: packet = parse_bye(r, count); break;
      case rtcp_type::kRtpfb: packet = parse_rtpfb(r, count); break;
      case rtcp_type::kPsfb: packet = parse_psfb(r, count); break;
      default: packet = UnknownRtcp{pt, uint8_t(count)}; break;
    }
    // A reader that returned nothing drops only that packet, and the loop goes on to the next
    // header.
    if (packet) batch.push_back(std::move(*packet));
  }
  return batch;
}

bool is_keyframe_request(const RtcpPacket& packet) {
  return std::holds_alternative<Pli>(packet) || std::holds_alternative<Fir>(packet);
}

}  // namespace molvex_platform::webrtc::rtp
