/*
 * Turns the RTP payloads of one frame into decoder input. depacketise records the frame's arrival
 * span and timestamp and reserves room. It then hands the packets to the H.264 or VP8 pass, which
 * appends to the frame's payload and sets its key flag. H.264 units are written each behind a
 * four-byte start code, and VP8 payloads lose their descriptors. vp8_descriptor and packet_sps
 * also work on single payloads. Malformed input ends in one DepackError, and the partly built
 * frame is dropped.
 */
#include "viewer/depacketiser.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace molvex_viewer {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void append_nal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

DepackError error(DepackErrorKind kind, std::uint8_t nal = 0) { return DepackError{kind, nal}; }

// Units the decoder makes nothing of (SEI, delimiters, filler, ...) are left out here already: a
// frame of millions of them costs neither a copy nor the decoder's look at each.
std::optional<DepackError> h264(std::span<const HeldPacket> packets, AssembledFrame& frame) {
  using molvex_platform::decoder::h264_unit_decoded;
  bool inside = false;  // inside a fragmented unit (FU-A)
  bool keep = false;    // the fragmented unit is one the decoder takes
  for (const HeldPacket& p : packets) {
    std::span<const std::uint8_t> b = p.payload;
    if (b.empty()) continue;
    const std::uint8_t type = b[0] & 0x1F;
    // A single NAL unit packet: the whole payload, header included, is one unit.
    if (type >= 1 && type <= 23) {
      // A plain unit while a fragmented one is open means that unit's last fragment never came.
      if (inside) return error(DepackErrorKind::fragments_incomplete);
      if (!h264_unit_decoded(type)) continue;
      append_nal(frame.payload, b);
      if (type == 5) frame.key = true;
    } else if (type == 24) {  // STAP-A
      if (inside) return error(DepackErrorKind::fragments_incomplete);
      // An aggregate that holds only its header is skipped, not treated as an error.
      if (b.size() == 1) continue;
      std::size_t off = 1;
      while (off < b.size()) {
        if (b.size() - off < 2) return error(DepackErrorKind::truncated);  // one lone byte left
        // Each aggregated unit is a 16-bit big-endian size followed by that many bytes. For
        // example, 00 05 and five bytes move off forward by 7.
        const std::size_t size = std::size_t(b[off]) << 8 | b[off + 1];
        off += 2;
        if (size == 0 || size > b.size() - off) return error(DepackErrorKind::truncated);
        if (h264_unit_decoded(b[off] & 0x1F)) append_nal(frame.payload, b.subspan(off, size));
        // The key flag is checked apart from the append, so it follows the unit type alone.
        if ((b[off] & 0x1F) == 5) frame.key = true;
        off += size;
      }
    } else if (type == 28) {  // FU-A
      if (b.size() < 2) return error(DepackErrorKind::truncated);
      const std::uint8_t fu = b[1];
      const bool start = fu & 0x80, end = fu & 0x40;
      if (start) {
        if (inside) return error(DepackErrorKind::fragments_incomplete);
        const std::uint8_t nal_type = fu & 0x1F;
        keep = h264_unit_decoded(nal_type);
        if (keep) {
          frame.payload.insert(frame.payload.end(), std::begin(kStartCode), std::end(kStartCode));
          // The fragments do not carry the original one-byte NAL header. It is rebuilt from the
          // indicator's F and NRI bits and the FU header's type.
          frame.payload.push_back(static_cast<std::uint8_t>((b[0] & 0xE0) | nal_type));
        }
        if (nal_type == 5) frame.key = true;
      } else if (!inside) {
        return error(DepackErrorKind::fragments_incomplete);
      }
      // Data after the two header bytes is appended for every fragment of a kept unit. Fragments
      // of a dropped unit are skipped whole.
      if (keep) frame.payload.insert(frame.payload.end(), b.begin() + 2, b.end());
      // A fragment with both start and end bits opens and closes its unit at once.
      inside = !end;
    } else if (type == 0 || type == 30 || type == 31) {
      continue;
    } else {
      return error(DepackErrorKind::unsupported_nal, type);  // STAP-B, MTAP16, MTAP24, FU-B
    }
  }
  // A frame whose last packet leaves a fragmented unit open is incomplete.
  if (inside) return error(DepackErrorKind::fragments_incomplete);
  // Leaving out every unit also ends here, so a frame of only undecoded units counts as empty.
  if (frame.payload.empty()) return error(DepackErrorKind::empty);
  return std::nullopt;
}

std::optional<DepackError> vp8(std::span<const HeldPacket> packets, AssembledFrame& frame) {
  bool first = true;
  for (const HeldPacket& p : packets) {
    std::span<const std::uint8_t> b = p.payload;
    if (b.empty()) continue;
    auto d = vp8_descriptor(b);
    if (!d) return error(DepackErrorKind::truncated);
    if (first) {
      // The first non-empty payload must begin partition 0 with the start bit set; otherwise the
      // head of the frame was lost.
      if (!d->start || d->partition != 0) return error(DepackErrorKind::fragments_incomplete);
      if (b.size() == d->length) return error(DepackErrorKind::truncated);
      // The lowest bit of the VP8 frame's first byte is 0 for a key frame.
      frame.key = (b[d->length] & 0x01) == 0;
      first = false;
    }
    frame.payload.insert(frame.payload.end(), b.begin() + static_cast<std::ptrdiff_t>(d->length), b.end());
  }
  // Every payload was empty.
  if (first) return error(DepackErrorKind::empty);
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> packet_sps(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const std::uint8_t type = b[0] & 0x1F;
  if (type == 7) return b;
  if (type != 24) return std::nullopt;
  // A lone trailing byte ends the scan quietly here, whereas the depacketiser reports it as
  // truncation.
  for (std::size_t off = 1; b.size() - off >= 2;) {
    const std::size_t size = std::size_t(b[off]) << 8 | b[off + 1];
    off += 2;
    if (size == 0 || size > b.size() - off) return std::nullopt;
    if ((b[off] & 0x1F) == 7) return b.subspan(off, size);
    off += size;
  }
  return std::nullopt;
}

std::string DepackError::text() const {
  switch (kind) {
    case DepackErrorKind::empty: return "空帧";
    case DepackErrorKind::unsupported_nal: return fmt::format("不支持的 NAL 类型 {}", nal_type);
    case DepackErrorKind::truncated: return "负载截断";
    case DepackErrorKind::fragments_incomplete: return "FU-A 分片不完整";
  }
  // Reached only for a value outside the enum's four kinds.
  return "空帧";
}

std::optional<Vp8Descriptor> vp8_descriptor(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  Vp8Descriptor d;
  d.start = b[0] & 0x10;
  d.partition = b[0] & 0x07;
  // With the X bit clear the descriptor is the single required byte.
  if (!(b[0] & 0x80)) {
    d.length = 1;
    return d;
  }
  if (b.size() == 1) return std::nullopt;
  const bool i = b[1] & 0x80, l = b[1] & 0x40, t = b[1] & 0x20, k = b[1] & 0x10;
  std::size_t len = 2;
  if (i) {
    if (b.size() < 3) return std::nullopt;
    // The PictureID field takes two bytes when its first bit is set, otherwise one.
    len += (b[2] & 0x80) ? 2 : 1;
  }
  if (l) len += 1;
  // TL0PICIDX follows L. The T and K fields share one byte, so either flag adds it once.
  if (t || k) len += 1;
  if (b.size() < len) return std::nullopt;
  d.length = len;
  return d;
}

DepackResult depacketise(Codec codec, std::span<const HeldPacket> packets, Instant assembled) {
  AssembledFrame frame;
  frame.codec = codec;
  frame.assembled = assembled;
  if (packets.empty()) return error(DepackErrorKind::empty);
  frame.first_arrival = frame.last_arrival = packets.front().arrival;
  frame.timestamp = packets.front().timestamp;
  std::size_t total = 0;
  for (const HeldPacket& p : packets) {
    frame.first_arrival = std::min(frame.first_arrival, p.arrival);
    frame.last_arrival = std::max(frame.last_arrival, p.arrival);
    // The 4 per packet covers one start code. An aggregate with several units can still outgrow
    // this reserve.
    total += p.payload.size() + 4;
  }
  frame.payload.reserve(total);
  // Any codec other than H.264 takes the VP8 pass.
  auto failed = codec == Codec::h264 ? h264(packets, frame) : vp8(packets, frame);
  if (failed) return *failed;
  return frame;
}

}  // namespace molvex_viewer
