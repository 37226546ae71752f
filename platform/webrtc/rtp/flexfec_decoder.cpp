#include "platform/webrtc/rtp/flexfec_decoder.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {
namespace {

// About a second of 1080p: repair packets refer to at most 110 numbers back, and NACK resends
// arrive within a few round trips.
constexpr size_t kMaxMedia = 1024;
constexpr size_t kMaxRepairs = 64;

}  // namespace

FlexfecDecoder::FlexfecDecoder(uint32_t media_ssrc, uint32_t fec_ssrc) : media_ssrc_(media_ssrc), fec_ssrc_(fec_ssrc) {}

void FlexfecDecoder::store_media(int64_t seq, ByteView wire) {
  if (media_.size() >= kMaxMedia) media_.erase(media_.begin());
  media_.emplace(seq, Bytes(wire.begin(), wire.end()));
}

std::vector<RtpPacket> FlexfecDecoder::on_packet(ByteView wire) {
  auto packet = parse_rtp(wire);
  if (!packet) return {};
  if (packet->ssrc == media_ssrc_) {
    store_media(unwrapper_.unwrap(packet->sequence_number), wire);
  } else if (packet->ssrc == fec_ssrc_) {
    auto parsed = parse_flexfec_header(packet->payload);
    if (!parsed || parsed->first.protected_ssrc != media_ssrc_) return {};
    Repair r;
    r.header = std::move(parsed->first);
    r.base = unwrapper_.unwrap(r.header.sequence_base);
    r.payload.assign(packet->payload.begin() + long(parsed->second), packet->payload.end());
    if (repairs_.size() >= kMaxRepairs) repairs_.pop_front();
    repairs_.push_back(std::move(r));
  } else {
    return {};
  }
  return recover();
}

std::vector<RtpPacket> FlexfecDecoder::recover() {
  std::vector<RtpPacket> out;
  // A recovered packet may complete another repair packet's set: repeat until nothing changes.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = repairs_.begin(); it != repairs_.end();) {
      std::vector<int64_t> missing;
      for (uint16_t o : it->header.offsets)
        if (!media_.count(it->base + o)) missing.push_back(it->base + o);
      if (missing.empty()) {
        it = repairs_.erase(it);  // everything it protects arrived
        continue;
      }
      if (missing.size() > 1) {
        ++it;
        continue;
      }
      auto rebuilt = rebuild(*it, missing.front());
      it = repairs_.erase(it);
      if (!rebuilt) continue;
      auto packet = parse_rtp(*rebuilt);
      if (!packet || packet->ssrc != media_ssrc_) continue;
      store_media(missing.front(), *rebuilt);
      ++recovered_;
      out.push_back(std::move(*packet));
      progress = true;
    }
  }
  std::sort(out.begin(), out.end(), [](const RtpPacket& a, const RtpPacket& b) {
    return int16_t(uint16_t(a.sequence_number - b.sequence_number)) < 0;
  });
  return out;
}

// XOR of the repair with every other protected packet (RFC 8627 section 6.3.2's recovery, which
// -03 shares): the fixed header fields from the recovery fields, the rest from the payload.
std::optional<Bytes> FlexfecDecoder::rebuild(const Repair& r, int64_t missing) const {
  uint8_t b0 = r.header.byte0_recovery, b1 = r.header.byte1_recovery;
  uint16_t length = r.header.length_recovery;
  uint32_t ts = r.header.timestamp_recovery;
  Bytes rest = r.payload;
  for (uint16_t o : r.header.offsets) {
    if (r.base + o == missing) continue;
    const Bytes& w = media_.at(r.base + o);
    const size_t n = w.size() - kRtpHeaderSize;
    if (n > rest.size()) return std::nullopt;  // the repair cannot cover this packet
    b0 ^= std::to_integer<uint8_t>(w[0]);
    b1 ^= std::to_integer<uint8_t>(w[1]);
    length ^= uint16_t(n);
    for (size_t b = 0; b < 4; ++b) ts ^= std::to_integer<uint32_t>(w[4 + b]) << (24 - 8 * b);
    for (size_t b = 0; b < n; ++b) rest[b] ^= w[kRtpHeaderSize + b];
  }
  if (length > rest.size()) return std::nullopt;
  Bytes out;
  ByteWriter w(out);
  w.u8(uint8_t(0x80 | (b0 & 0x3f)));
  w.u8(b1);
  w.u16(uint16_t(missing));
  w.u32(ts);
  w.u32(media_ssrc_);
  w.bytes(ByteView(rest).first(length));
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
