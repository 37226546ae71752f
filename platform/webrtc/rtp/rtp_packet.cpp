/*
 * Parses and writes RTP packets and edits a packet's header-extension list. parse_rtp reads the
 * fixed header and the CSRCs, then an extension block in the one-byte form, the two-byte form or
 * any other profile, and strips the padding. serialize_rtp writes the same fields back. It chooses
 * the one-byte form when every extension fits it and the packet is not flagged two-byte.
 * Extensions keep their wire order, and a raw block of another profile is written only when the
 * extension list is empty.
 */
#include "platform/webrtc/rtp/rtp_packet.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {
namespace {

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfileMask = 0xFFF0;  // 0x100X: the low 4 bits are "appbits"
constexpr uint16_t kTwoByteProfile = 0x1000;

// RFC 8285 section 4.2: id 0 is padding, id 15 ends the block. A padding byte with a length is
// read as the end of the block, as libwebrtc does, rather than dropping the packet.
bool parse_one_byte(ByteView block, std::vector<RtpExtension>& out) {
  ByteReader r(block);
  while (r.remaining() > 0) {
    uint8_t b = r.u8();
    uint8_t id = b >> 4;
    if (id == 0) {
      // A zero id with a nonzero length ends the block but keeps what was read; a bare zero byte
      // is padding.
      if ((b & 0x0f) != 0) break;
      continue;
    }
    if (id == 15) break;
    // The 4-bit field holds the length minus one, so 0 means one data byte and 15 means sixteen.
    size_t len = (b & 0x0f) + 1u;
    auto data = r.bytes(len);
    // An element that runs past the block drops the whole packet.
    if (!r.ok()) return false;
    out.push_back({id, Bytes(data.begin(), data.end())});
  }
  return true;
}

// RFC 8285 section 4.3: id 0 is a padding byte, then id and length bytes.
bool parse_two_byte(ByteView block, std::vector<RtpExtension>& out) {
  ByteReader r(block);
  while (r.remaining() > 0) {
    uint8_t id = r.u8();
    // Zero bytes between elements are padding. An element's length may be zero in this form.
    if (id == 0) continue;
    uint8_t len = r.u8();
    auto data = r.bytes(len);
    if (!r.ok()) return false;
    out.push_back({id, Bytes(data.begin(), data.end())});
  }
  return true;
}

bool fits_one_byte(const std::vector<RtpExtension>& extensions) {
  return std::all_of(extensions.begin(), extensions.end(), [](const RtpExtension& e) {
    // One element outside ids 1-14 or 1-16 bytes puts every element into the two-byte form.
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
}

}  // namespace

// Returns the first match or null. The pointer is into the vector, so a later set_extension or
// remove_extension may leave it dangling.
const RtpExtension* RtpPacket::extension(uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

// Replaces the first element with the id in place, keeping its position; otherwise appends.
void RtpPacket::set_extension(uint8_t id, Bytes data) {
  for (auto& e : extensions) {
    if (e.id == id) {
      e.data = std::move(data);
      return;
    }
  }
  extensions.push_back({id, std::move(data)});
}

void RtpPacket::remove_extension(uint8_t id) {
  // Removes every element with the id, not just the first.
  extensions.erase(std::remove_if(extensions.begin(), extensions.end(), [&](const RtpExtension& e) { return e.id == id; }),
                   extensions.end());
}

std::optional<RtpPacket> parse_rtp(ByteView data) {
  ByteReader r(data);
  const uint8_t b0 = r.u8();
  const uint8_t b1 = r.u8();
  RtpPacket p;
  p.sequence_number = r.u16();
  p.timestamp = r.u32();
  p.ssrc = r.u32();
  // All 12 fixed bytes are read before the version check; ok() catches a buffer that is too short.
  if (!r.ok() || (b0 >> 6) != 2) return std::nullopt;
  const bool padding = b0 & 0x20;
  const bool has_extension = b0 & 0x10;
  const unsigned csrc_count = b0 & 0x0f;
  p.marker = b1 & 0x80;
  p.payload_type = b1 & 0x7f;
  for (unsigned i = 0; i < csrc_count; ++i) p.csrcs.push_back(r.u32());
  if (has_extension) {
    const uint16_t profile = r.u16();
    const size_t words = r.u16();
    auto block = r.bytes(words * 4);
    if (!r.ok()) return std::nullopt;
    if (profile == kOneByteProfile) {
      if (!parse_one_byte(block, p.extensions)) return std::nullopt;
    } else if ((profile & kTwoByteProfileMask) == kTwoByteProfile) {
      p.two_byte_extensions = true;
      if (!parse_two_byte(block, p.extensions)) return std::nullopt;
    } else {
      // Other profiles are kept undecoded so they can be written back as they came.
      p.raw_extension = RawExtension{profile, Bytes(block.begin(), block.end())};
    }
  }
  // Catches a CSRC list running past the end when there is no extension.
  if (!r.ok()) return std::nullopt;
  auto rest = r.bytes(r.remaining());
  if (padding) {
    if (rest.empty()) return std::nullopt;
    const size_t count = std::to_integer<size_t>(rest.back());
    // The last byte counts the padding, itself included: a count of 4 takes 4 bytes off the
    // payload.
    if (count == 0 || count > rest.size()) return std::nullopt;
    p.padding_size = static_cast<uint8_t>(count);
    rest = rest.first(rest.size() - count);
  }
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

std::optional<Bytes> serialize_rtp(const RtpPacket& p) {
  if (p.csrcs.size() > 15 || p.payload_type > 127) return std::nullopt;
  const bool one_byte = !p.two_byte_extensions && fits_one_byte(p.extensions);
  for (const auto& e : p.extensions)
    if (e.id == 0 || e.data.size() > 255) return std::nullopt;
  if (p.raw_extension && p.raw_extension->data.size() % 4 != 0) return std::nullopt;
  const bool has_extension = !p.extensions.empty() || p.raw_extension;

  Bytes out;
  out.reserve(kRtpHeaderSize + 4 * p.csrcs.size() + 64 + p.payload.size() + p.padding_size);
  ByteWriter w(out);
  // The count was checked to be at most 15, so it fits the low 4 bits without masking.
  w.u8(uint8_t(0x80 | (p.padding_size ? 0x20 : 0) | (has_extension ? 0x10 : 0) | p.csrcs.size()));
  w.u8(uint8_t((p.marker ? 0x80 : 0) | p.payload_type));
  w.u16(p.sequence_number);
  w.u32(p.timestamp);
  w.u32(p.ssrc);
  for (auto c : p.csrcs) w.u32(c);
  if (!p.extensions.empty()) {
    w.u16(one_byte ? kOneByteProfile : kTwoByteProfile);
    const size_t length_at = w.size();
    w.u16(0);
    const size_t start = w.size();
    for (const auto& e : p.extensions) {
      if (one_byte) {
        w.u8(uint8_t((e.id << 4) | (e.data.size() - 1)));
      } else {
        w.u8(e.id);
        w.u8(uint8_t(e.data.size()));
      }
      w.bytes(e.data);
    }
    const size_t body = w.size() - start;
    // The block is zero-filled to a word boundary; both parsers read zeros as padding.
    w.zeros((4 - body % 4) % 4);
    const size_t words = (w.size() - start) / 4;
    if (words > 0xffff) return std::nullopt;
    w.patch_u16(length_at, uint16_t(words));
  } else if (p.raw_extension) {
    if (p.raw_extension->data.size() / 4 > 0xffff) return std::nullopt;
    w.u16(p.raw_extension->profile);
    w.u16(uint16_t(p.raw_extension->data.size() / 4));
    w.bytes(p.raw_extension->data);
  }
  w.bytes(p.payload);
  if (p.padding_size) {
    // Zeros then the count byte: padding_size 4 writes 00 00 00 04, as parse_rtp expects.
    w.zeros(p.padding_size - 1u);
    w.u8(p.padding_size);
  }
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
